// Progress labels shown while a tool runs.
#pragma once

#include <string>

namespace tavrune::agent {

// "파일 읽는 중..." for Read, ..., "작업 중..." for any tool without a label of its own.
std::string ToolLabel(const std::string& tool);

}  // namespace tavrune::agent
