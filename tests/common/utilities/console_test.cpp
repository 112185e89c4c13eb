#include <gtest/gtest.h>

#include "child.h"

#ifndef _WIN32
// Closed standard descriptors are reopened before anything else can take their
// numbers; open ones are left as they are. (Windows attaches consoles instead.)
TEST(Console, StandardDescriptorsAreNeverReusedByFiles) {
  struct {
    bool close_out, close_err;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto &c : cases) {
    ScratchDir dir;
    ChildOptions options;
    options.close_stdout = c.close_out;
    options.close_stderr = c.close_err;
    ChildResult result = run_child({ORV_PROBE_console, dir / "report"}, options);
    EXPECT_EQ(result.status, 0);
    std::string report = read_bytes(dir / "report");
    EXPECT_EQ(report, "standard=0 out=1 err=1") << c.close_out << c.close_err;
    EXPECT_EQ(result.out, c.close_out ? "" : "stdout still here\n");
  }
}
#endif
