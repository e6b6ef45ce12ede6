#pragma once
// A visitor made of lambdas, for std::visit:
//   std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, variant);

namespace zembrit {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace zembrit
