// The man page and the bash completion keep up with the tool: every long option and
// every operation word of --help appears in both.
#include "tool_support.h"

namespace {

TEST(Docs, ManPageAndCompletionKnowEveryOptionAndOperation) {
  const tooltest::Run help = tooltest::RunTool({"--help"});
  ASSERT_EQ(help.status, 0);
  const std::string man = tooltest::Slurp(std::string(QVIMAGE_SOURCE_DIR) + "/tools/qvimage.1");
  const std::string completion =
      tooltest::Slurp(std::string(QVIMAGE_SOURCE_DIR) + "/tools/qvimage.bash-completion");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(completion.empty());
  // The man page escapes hyphens as \-.
  auto inMan = [&](std::string word) {
    std::string escaped;
    for (char c : word) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    return man.find(escaped) != std::string::npos;
  };
  std::size_t options = 0;
  const std::string& text = help.out;
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != ',') continue;
    std::size_t stop = at + 2;
    while (stop < text.size() && ((text[stop] >= 'a' && text[stop] <= 'z') || text[stop] == '-')) ++stop;
    if (stop == at + 2) continue;
    const std::string word = text.substr(at, stop - at);
    SCOPED_TRACE(word);
    EXPECT_TRUE(inMan(word));
    EXPECT_NE(completion.find(word), std::string::npos);
    ++options;
  }
  EXPECT_GT(options, 10u);
  for (const char* op : {"invert", "posterize", "threshold", "swap", "grey", "desaturate", "levels",
                         "gamma", "resize", "crop", "rotate", "convolve", "blur", "sharpen",
                         "despeckle", "info", "stats", "demo"}) {
    SCOPED_TRACE(op);
    EXPECT_NE(help.out.find(op), std::string::npos);
    EXPECT_TRUE(inMan(op));
    EXPECT_NE(completion.find(op), std::string::npos);
  }
}

}  // namespace
