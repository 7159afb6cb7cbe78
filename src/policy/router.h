// The request router: a keyword guess, over the request text, of which groups of built-in
// tools the model will need. The system prompt documents only those groups; the registry
// keeps every tool whatever the router says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrune::policy {

// "file", "exec", "git", "web" or "stowbin".
using Category = std::string;

inline constexpr const char* kCategoryFile = "file";
inline constexpr const char* kCategoryExec = "exec";
inline constexpr const char* kCategoryGit = "git";
inline constexpr const char* kCategoryWeb = "web";
inline constexpr const char* kCategoryStowbin = "stowbin";

// Always "file" and "exec", then "git", "web" and "stowbin" when their keywords occur,
// in that fixed order.
std::vector<Category> Route(std::string_view request);

}  // namespace tavrune::policy
