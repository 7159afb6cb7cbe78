/*
 * Registry keeps its tools in a vector, in the order they were first added, and keeps a map from
 * each name to that tool's position in the vector. Add and Remove keep the two in step, so Get is
 * one map lookup. Tools are held through shared_ptr<const ToolDef>, so a tool already looked up
 * stays valid after it is replaced or removed.
 */
#include "tools/registry.h"

#include "core/strings.h"

namespace tavrune::tools {

void Registry::Add(ToolDef tool) {
  // The name is copied before `tool` is moved into the shared pointer.
  std::string name = tool.Name;
  auto def = std::make_shared<const ToolDef>(std::move(tool));
  auto it = index_.find(name);
  if (it != index_.end()) {
    // Replacing reuses the old slot, so the tool keeps its place in Names and BuildDocs.
    tools_[it->second] = std::move(def);
    return;
  }
  // The index is the size before push_back, which is the new tool's slot.
  index_.emplace(std::move(name), tools_.size());
  tools_.push_back(std::move(def));
}

std::shared_ptr<const ToolDef> Registry::Get(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  return tools_[it->second];
}

bool Registry::Remove(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  std::size_t pos = it->second;
  tools_.erase(tools_.begin() + static_cast<std::ptrdiff_t>(pos));
  index_.erase(it);
  // Erasing shifts every later tool down by one, so their indices must follow. For example,
  // removing B at 1 from A, B, C moves C from 2 to 1.
  for (auto& [n, i] : index_) {
    if (i > pos) --i;
  }
  return true;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& t : tools_) names.push_back(t->Name);
  return names;
}

std::string Registry::BuildDocs() const {
  std::string out;
  for (const auto& t : tools_) {
    // Sections follow the vector order, and the arguments follow the schema's own order.
    out += "## " + t->Name + "\n" + t->Description + "\n";
    if (!t->ArgsSchema.empty()) {
      out += "Args:\n";
      for (const auto& [key, schema] : t->ArgsSchema) out += "  - " + key + ": " + schema + "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tavrune::tools
