#pragma once
// The example hook script: at every engine start a copy of it is put into the scripts folder as
// index.ts.example (never over an existing entry), as a template for the user's index.ts.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zembrit::reactor {

// The embedded example (ASCII TypeScript, line-feed line ends).
std::string_view example_script();

// The file work: creates the folder when missing, then writes the example unless an entry of that
// name exists. Every outcome is logged; nothing is returned.
void write_example_script_file(const std::filesystem::path& scripts_dir);

// The start-up's task: the file work on the blocking pool.
boost::asio::awaitable<void> write_example_script(std::filesystem::path scripts_dir);

}  // namespace zembrit::reactor
