/*
 * Maps a tool name to the Korean progress text shown while that tool runs. A name missing from the
 * table, including the empty name, gets the generic "작업 중..." text.
 */
#include "agent/labels.h"

#include <map>

namespace tavrune::agent {

std::string ToolLabel(const std::string& tool) {
  // The static table is built once, on the first call. Several tools share one label: the four Git
  // tools, the two Box document loaders and the two Box writers.
  static const std::map<std::string, std::string> kLabels = {
      {"Glob", "파일 탐색 중..."},
      {"Grep", "코드 검색 중..."},
      {"Read", "파일 읽는 중..."},
      {"Bash", "명령 실행 중..."},
      {"Edit", "파일 수정 중..."},
      {"Write", "파일 생성 중..."},
      {"BoxGet", "박스 문서 불러오는 중..."},
      {"BoxGetOutline", "박스 문서 불러오는 중..."},
      {"Search", "검색 중..."},
      {"BoxList", "박스 목록 불러오는 중..."},
      {"DriveGet", "드라이브 파일 다운로드 중..."},
      {"WebFetch", "웹 페이지 불러오는 중..."},
      {"WebSearch", "웹 검색 중..."},
      {"BoxCreate", "박스 문서 생성 중..."},
      {"DriveList", "드라이브 목록 불러오는 중..."},
      {"DriveRecent", "최근 파일 불러오는 중..."},
      {"DriveSearch", "드라이브 검색 중..."},
      {"BoxUpdateText", "박스 문서 작성 중..."},
      {"BoxWriteMarkdown", "박스 문서 작성 중..."},
      {"DriveReadText", "파일 텍스트 추출 중..."},
      {"DriveListByPath", "드라이브 폴더 조회 중..."},
      {"GitLog", "Git 작업 중..."},
      {"GitDiff", "Git 작업 중..."},
      {"GitCommit", "Git 작업 중..."},
      {"GitStatus", "Git 작업 중..."},
  };
  auto it = kLabels.find(tool);
  // The result is a copy, so callers may keep or change it freely.
  return it == kLabels.end() ? "작업 중..." : it->second;
}

}  // namespace tavrune::agent
