// Checks of the shared test fixtures themselves, so a broken fixture shows up
// here and not as a puzzling failure in a protocol test.
#include "support/Requirements.h"
#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(Fixtures, ChildProcessStopsAndReportsStatus)
{
  TChildProcess child;
  child.Start({"sleep", "30"});
  EXPECT_TRUE(child.Running());
  // Stop ends the child and returns its wait status. Here sleep has 30 seconds left, so the status
  // shows it was ended by a signal rather than by a normal exit, and WIFSIGNALED is true.
  const int status = child.Stop();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(child.Running());
  // RunProgram returns the program's exit code, so the shell's "exit 3" comes back as 3.
  EXPECT_EQ(RunProgram({"sh", "-c", "exit 3"}), 3);
}

// Parameterised on the broker mode, so the test below runs once for each value listed in
// INSTANTIATE_TEST_SUITE_P.
class BrokerFixture : public ::testing::TestWithParam<TMosquittoBroker::TMode> {};

TEST_P(BrokerFixture, AcceptsPublishAndSurvivesRestart)
{
  // Guards on MosquittoAvailable(); the second argument names the package that supplies the
  // broker.
  ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  TMosquittoBroker broker(GetParam());
  broker.Start();
  EXPECT_TRUE(PortAccepts(broker.Port()));
  EXPECT_EQ(broker.Publish("fixture/check", "1"), 0);
  // The port is read before Restart so the test can check that a restart keeps the same port. A
  // client can then reach the broker at the same address as before.
  const int port = broker.Port();
  broker.Restart();
  EXPECT_EQ(broker.Port(), port);
  EXPECT_EQ(broker.Publish("fixture/check", "2"), 0);
  broker.Stop();
  // After Stop nothing accepts on the old port, so a broker process left running would fail here.
  EXPECT_FALSE(PortAccepts(port));
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokerFixture,
                         ::testing::Values(TMosquittoBroker::TMode::Anonymous,
                                           TMosquittoBroker::TMode::Password,
                                           TMosquittoBroker::TMode::Tls),
                         [](const auto& info) {
                           // The name generator turns each mode into the suffix of the test name.
                           // Every value other than Anonymous and Password falls to the default
                           // and is named "Tls".
                           switch (info.param) {
                           case TMosquittoBroker::TMode::Anonymous: return "Anonymous";
                           case TMosquittoBroker::TMode::Password: return "Password";
                           default: return "Tls";
                           }
                         });

TEST(Fixtures, PasswordBrokerRefusesWrongLogin)
{
  ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  TMosquittoBroker broker(TMosquittoBroker::TMode::Password);
  broker.Start();
  // mosquitto_pub exits non-zero when the broker refuses it, so a wrong password must give a
  // non-zero result from the password-mode broker.
  EXPECT_NE(RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t",
                        "x", "-m", "y", "-u", "tester", "-P", "wrong"}),
            0);
}
