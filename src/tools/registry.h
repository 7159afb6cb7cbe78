// Registry: the tools of one run, by unique name. Built fresh for every run, then only
// read (concurrently, by parallel tool calls).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/tool_def.h"

namespace tavrune::tools {

class Registry {
 public:
  // Puts the tool under its name; a tool already there is replaced (keeping its place).
  void Add(ToolDef tool);
  // nullptr when no tool has the name.
  std::shared_ptr<const ToolDef> Get(const std::string& name) const;
  bool Has(const std::string& name) const { return index_.count(name) != 0; }
  // False when there was nothing to remove.
  bool Remove(const std::string& name);
  // Every tool, in the order they were first added.
  const std::vector<std::shared_ptr<const ToolDef>>& All() const { return tools_; }
  std::vector<std::string> Names() const;
  std::size_t Size() const { return tools_.size(); }

  // The tool documentation embedded in the system prompt: per tool "## Name\nDescription\n",
  // "Args:\n" and "  - key: schema\n" lines when it has arguments, then an empty line.
  std::string BuildDocs() const;

 private:
  std::vector<std::shared_ptr<const ToolDef>> tools_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A fresh registry of every built-in tool, classes applied, in list order (builtins.h).
// The caller removes "Bash" and "WebFetch" in the sandbox mode and adds MCP tools.
std::shared_ptr<Registry> NewBuiltinRegistry();

}  // namespace tavrune::tools
