#include "Requirements.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace testutil {

const THardwareInfo& HardwareInfo(THardware iKind)
{
  for (const auto& info : kHardware)
    if (info.Kind == iKind) return info;
  return kHardware[0];
}

bool StrictTests()
{
  const char* allow = std::getenv("ORDALINK_TESTS_ALLOW_MISSING");
  return !(allow && std::string_view(allow) == "1");
}

namespace {

// One line per skip: "<suite>.<test>\t<message>", appended whole (O_APPEND
// with one write), since the test executables run in parallel.
// The test's name is taken when it starts: a part result is reported under
// the unit test's lock, which current_test_info() would take again.
class TSkipRecorder : public ::testing::EmptyTestEventListener {
public:
  void OnTestStart(const ::testing::TestInfo& iTest) override
  {
    fTestName = std::string(iTest.test_suite_name()) + "." + iTest.name();
  }

  void OnTestPartResult(const ::testing::TestPartResult& iResult) override
  {
    if (iResult.type() != ::testing::TestPartResult::kSkip) return;
    const char* path = std::getenv("ORDALINK_SKIP_LOG");
    if (!path || !*path) return;
    std::string line = fTestName;
    line += '\t';
    for (const char* c = iResult.message(); *c; ++c) line += (*c == '\n' || *c == '\t') ? ' ' : *c;
    line += '\n';
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

private:
  std::string fTestName;
};

} // namespace

void InstallSkipRecorder()
{
  ::testing::UnitTest::GetInstance()->listeners().Append(new TSkipRecorder);
}

} // namespace testutil
