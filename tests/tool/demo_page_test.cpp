// The demo page in a real browser: headless Chromium loads demo/index.html, takes a
// screenshot, and a script run in the page checks through its DOM that every image
// loaded and that no cell's content reaches outside its cell. Where no Chromium is
// installed it is reported as skipped with the reason, and in CI it fails.
#include <cstdlib>
#include <fstream>

#include "tool_support.h"

namespace {

std::string Chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return "";
}

constexpr const char* kCheck = R"(<script>
window.addEventListener('load', () => {
  const bad = [];
  for (const img of document.images)
    if (!img.complete || img.naturalWidth === 0) bad.push('image ' + img.getAttribute('src') + ' did not load');
  for (const td of document.querySelectorAll('td')) {
    const box = td.getBoundingClientRect();
    const what = td.textContent.trim().slice(0, 30);
    if (td.scrollWidth > td.clientWidth + 1) bad.push('cell overflows: ' + what);
    for (const el of td.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.right > box.right + 1 || r.bottom > box.bottom + 1 || r.left < box.left - 1) {
        bad.push('content outside its cell: ' + what);
        break;
      }
    }
  }
  const out = document.createElement('pre');
  out.textContent = 'CHE' + 'CK[' + (bad.length ? bad.join(' | ') : 'OK') + ']E' + 'ND';  // split: the source is not the result
  document.body.appendChild(out);
});
</script>
)";

TEST(DemoPage, EveryImageLoadsAndNoCellOverflowsInABrowser) {
  const std::string chromium = Chromium();
  if (chromium.empty()) {
    // CI installs a browser, so there its absence is a failure, not a silent pass.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "Chromium is not installed (CI installs it)";
    GTEST_SKIP() << "Chromium is not installed (apt-get install chromium to run the page check)";
  }
  tooltest::ScratchDir dir;
  ASSERT_EQ(tooltest::RunTool({"demo", "-q", dir / "demo"}).status, 0);
  std::string page = tooltest::Slurp(dir / "demo/index.html");
  const std::size_t end = page.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  page.insert(end, kCheck);
  std::ofstream(dir / "demo/check.html") << page;

  const std::string flags = " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage"
                            " --hide-scrollbars --user-data-dir=" + (dir / "profile") +
                            " --window-size=1280,900 --virtual-time-budget=10000"
                            " --run-all-compositor-stages-before-draw";
  const std::string dump = "timeout 120 " + chromium + flags + " --dump-dom file://" +
                           (dir / "demo/check.html") + " >" + (dir / "dom.html") + " 2>/dev/null";
  ASSERT_EQ(std::system(dump.c_str()), 0) << dump;
  const std::string dom = tooltest::Slurp(dir / "dom.html");
  const std::size_t open = dom.find("CHECK["), close = dom.find("]END");
  ASSERT_NE(open, std::string::npos) << "the check did not run:\n" << dom.substr(0, 400);
  EXPECT_EQ(dom.substr(open + 6, close - open - 6), "OK");

  const std::string shot = "timeout 120 " + chromium + flags + " --screenshot=" +
                           (dir / "page.png") + " file://" + (dir / "demo/index.html") +
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(shot.c_str()), 0) << shot;
  const qvimage::Image screenshot = tooltest::ReadPicture(dir / "page.png");
  EXPECT_EQ(screenshot.width(), 1280);
}

}  // namespace
