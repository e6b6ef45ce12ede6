#pragma once
// A UI model: one value shared by counted handles, with observers. Views hold a Model<T> (a
// handle), read it while they paint, and observe it to know when to repaint. Copies of a handle
// are the same model: a refresh replaces the value in place, so every holder sees the new value.
// UI thread only.
//
//   Model<Printer> printer{p};
//   auto watch = printer.observe([] { view->update(); });   // dropping `watch` unsubscribes
//   printer.set(newer);                                      // replaces the value, notifies
//   printer.set_silently(newer);                             // replaces, no notification
//   printer.set_if_changed(newer);                           // only a different value notifies

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zembrit::ui {

// Ends an observation when it goes away.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

// A list of callbacks; notify() calls each (observers added or removed meanwhile are safe).
class Observers {
 public:
  Subscription add(std::function<void()> callback) {
    auto id = next_id_++;
    entries_->push_back({id, std::make_shared<std::function<void()>>(std::move(callback))});
    std::weak_ptr<std::vector<Entry>> weak = entries_;
    return Subscription([weak, id] {
      if (auto entries = weak.lock())
        std::erase_if(*entries, [id](const Entry& e) { return e.id == id; });
    });
  }
  void notify() const {
    auto copy = *entries_;
    for (const auto& e : copy) (*e.callback)();
  }
  std::size_t size() const { return entries_->size(); }

 private:
  struct Entry {
    std::size_t id;
    std::shared_ptr<std::function<void()>> callback;
  };
  std::shared_ptr<std::vector<Entry>> entries_ = std::make_shared<std::vector<Entry>>();
  std::size_t next_id_ = 0;
};

template <class T>
class Model {
 public:
  Model() : cell_(std::make_shared<Cell>()) {}
  explicit Model(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}

  const T& get() const { return cell_->value; }
  const T* operator->() const { return &cell_->value; }
  const T& operator*() const { return cell_->value; }

  void set(T value) {
    cell_->value = std::move(value);
    cell_->observers.notify();
  }
  void set_silently(T value) { cell_->value = std::move(value); }
  // Replaces and notifies only when the value differs; true when it did.
  bool set_if_changed(T value) {
    if (cell_->value == value) return false;
    set(std::move(value));
    return true;
  }
  // Changes the value in place, then notifies.
  template <class F>
  void update(F&& change) {
    std::forward<F>(change)(cell_->value);
    cell_->observers.notify();
  }
  template <class F>
  void update_silently(F&& change) {
    std::forward<F>(change)(cell_->value);
  }
  void notify() const { cell_->observers.notify(); }

  Subscription observe(std::function<void()> callback) const {
    return cell_->observers.add(std::move(callback));
  }

  // Same model (not just an equal value).
  bool same(const Model& other) const { return cell_ == other.cell_; }
  std::weak_ptr<const void> weak() const { return cell_; }

 private:
  struct Cell {
    Cell() = default;
    explicit Cell(T v) : value(std::move(v)) {}
    T value{};
    Observers observers;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace zembrit::ui
