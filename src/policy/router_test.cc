#include "policy/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrune::policy {
namespace {

using ::testing::ElementsAreArray;

TEST(RouteTest, KeywordsSelectCategoriesInFixedOrder) {
  struct Case {
    const char* request;
    std::vector<Category> want;
  };
  const Case cases[] = {
      {"", {"file", "exec"}},
      {"README 요약해줘", {"file", "exec"}},
      {"git 상태 확인해줘", {"file", "exec", "git"}},
      {"이 페이지 좀 봐", {"file", "exec", "web", "stowbin"}},         // in both patterns
      {"write a blog post", {"file", "exec", "git"}},                  // "log" anywhere
      {"COMMIT and PUSH", {"file", "exec", "git"}},                    // case-insensitive
      {"ſtatus", {"file", "exec", "git"}},                            // long s folds to s
      {"search the web, then save a report", {"file", "exec", "web", "stowbin"}},
      {"Drive 자료 정리", {"file", "exec", "stowbin"}},
      {"최신 뉴스 알려줘", {"file", "exec", "web"}},
      {"HTTPS 인증서", {"file", "exec", "web"}},
      // Results always come in the order file, exec, git, web, stowbin.
      {"note the diff on the web page", {"file", "exec", "git", "web", "stowbin"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Route(c.request), ElementsAreArray(c.want)) << c.request;
  }
}

TEST(RouteTest, TwoWordFormsStayOnOneLine) {
  // "내용.*확인" and "확인.*페이지": in this order, on one line.
  EXPECT_THAT(Route("파일 내용을 확인해"), ElementsAreArray({"file", "exec", "web"}));
  EXPECT_THAT(Route("확인해 내용"), ElementsAreArray({"file", "exec"}));
  EXPECT_THAT(Route("내용\n확인"), ElementsAreArray({"file", "exec"}));
  EXPECT_THAT(Route("첫 줄\n둘째 줄 내용 다시 확인"), ElementsAreArray({"file", "exec", "web"}));
  // A first "내용" without a later "확인" on its line does not hide a later pair.
  EXPECT_THAT(Route("내용\n내용 확인"), ElementsAreArray({"file", "exec", "web"}));
}

}  // namespace
}  // namespace tavrune::policy
