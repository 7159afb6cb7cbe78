// The saved-conversation benchmark's harness: writes a corpus through the store and runs
// its list and search, one operation per process (HOME names the corpus).
//   tvr-sessions make N KB     N conversations of about KB kilobytes each, saved with Save
//   tvr-sessions list          ListSessions(): prints the number listed
//   tvr-sessions search QUERY  SearchSessions(QUERY): prints the ids found, one a line
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/json.h"
#include "memory/session_store.h"

namespace {

using tavrune::core::Json;

const char* const kKorean[] = {
    "이 함수는 입력 버퍼를 두 번 읽으므로 한 번만 읽도록 고쳐 보겠습니다.",
    "테스트가 실패한 원인은 임시 폴더를 지우기 전에 파일 핸들이 닫히지 않았기 때문입니다.",
    "설정 파일을 원자적으로 저장하도록 바꾸었고, 권한은 0600으로 맞췄습니다.",
    "다음 단계로 빌드 스크립트를 정리하고 경고를 없애겠습니다.",
    "요청하신 대로 로그 출력 형식을 JSON으로 바꿨습니다. 확인해 주세요.",
    "파서가 긴 줄을 만나면 느려지는 문제를 찾았습니다. 정규식 대신 직접 스캔합니다.",
};
const char* const kEnglish[] = {
    "The retry loop now backs off exponentially and gives up after eight attempts.",
    "I read the module and found three places where the error is swallowed silently.",
    "Running the test suite again: all 214 tests pass, including the new edge cases.",
    "The benchmark shows the cache cuts the median latency from 41 ms to 9 ms.",
    "Let me check the call sites before renaming the function across the project.",
};
const char* const kCode[] = {
    "func (s *Store) Save(id string, msgs []Message) error {",
    "    if err := os.WriteFile(path, data, 0o600); err != nil {",
    "        return fmt.Errorf(\"save session: %w\", err)",
    "for (const auto& entry : fs::directory_iterator(dir)) {",
    "  if (entry.path().extension() != \".json\") continue;",
    "def load_config(path: str) -> dict:",
    "    with open(path, encoding=\"utf-8\") as f:",
    "        return json.load(f)",
    "const result = await fetch(`${base}/v1/items?limit=${n}`);",
    "\t}\n\treturn nil\n}",
};

std::string Pick(std::mt19937& rng, const char* const* list, std::size_t n) {
  return list[std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)];
}

// One conversation of about `bytes` bytes of message text: requests, answers with code and
// tool results with numbered lines, in Korean and English.
Json Conversation(std::mt19937& rng, std::size_t bytes, int index) {
  Json messages = Json::array();
  std::size_t size = 0;
  auto add = [&](const char* role, std::string content) {
    size += content.size() + 40;
    messages.push_back({{"role", role}, {"content", std::move(content)}});
  };
  add("user", "세션 " + std::to_string(index) + ": " + Pick(rng, kKorean, std::size(kKorean)));
  int turn = 0;
  while (size < bytes) {
    std::string answer;
    for (int i = 0; i < 6; ++i) answer += Pick(rng, kKorean, std::size(kKorean)) + " " + Pick(rng, kEnglish, std::size(kEnglish)) + "\n";
    answer += "```go\n";
    for (int i = 0; i < 12; ++i) answer += Pick(rng, kCode, std::size(kCode)) + "\n";
    answer += "```\n{\"tool\": \"Read\", \"args\": {\"file_path\": \"src/store_" + std::to_string(turn) + ".go\"}}";
    add("assistant", answer);
    std::string result = "[Tool: Read]\n";
    for (int i = 1; i <= 60; ++i) result += std::to_string(i) + "\t" + Pick(rng, kCode, std::size(kCode)) + "\n";
    add("user", result);
    if (turn % 5 == 4) add("user", Pick(rng, kKorean, std::size(kKorean)));
    ++turn;
  }
  // A word that only conversations whose number ends in 7 hold, for a search that finds some.
  if (index % 10 == 7) add("assistant", "Marker word: Quokka-Session.");
  return messages;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrune;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 4) {
    const int n = std::atoi(argv[2]);
    const std::size_t bytes = static_cast<std::size_t>(std::atoi(argv[3])) * 1024;
    std::mt19937 rng(20261215);
    for (int i = 0; i < n; ++i) {
      auto id = memory::Save("", "", "cli", Conversation(rng, bytes, i));
      if (!id.ok()) {
        std::fprintf(stderr, "save: %s\n", id.error().message().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (cmd == "list" && argc == 2) {
    std::printf("%zu\n", memory::ListSessions({"cli"}).size());
    return 0;
  }
  if (cmd == "search" && argc == 3) {
    for (const auto& meta : memory::SearchSessions(argv[2], {"cli"})) std::printf("%s\n", meta.id.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: tvr-sessions make N KB | list | search QUERY\n");
  return 2;
}
