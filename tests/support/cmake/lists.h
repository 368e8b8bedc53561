#pragma once

// Reading the build's own CMakeLists.txt files, as far as the tests that hold
// the build to its declarations need: the calls of one function and their
// arguments. Enough for how this repository writes them, not all of CMake.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace steerd::testing::cmake {

// Every CMakeLists.txt below root, in no particular order.
std::vector<std::filesystem::path> ListsBelow(const std::filesystem::path& root);

// The file's text with each comment cut off at its "#".
std::string ReadWithoutComments(const std::filesystem::path& list);

// The calls of one function in a text: the whole argument text of each.
std::vector<std::string> Calls(const std::string& text, std::string_view function);

// The arguments of a call's argument text, quotes taken off;
// a list value ("a;b") stays one argument.
std::vector<std::string> Arguments(std::string_view args);

}  // namespace steerd::testing::cmake
