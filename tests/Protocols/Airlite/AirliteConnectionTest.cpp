// The D&R console connection on a stand-in library loaded through the
// program's loader: declared parameters per model, what events publish, the
// library calls writes make, the start failures, and stopping while events
// keep arriving on the library's thread.

#include "Classes/Engine/Engine.h"
#include "Classes/Values/GlobalTypes.h"
#include "Protocols/Airlite/AirliteConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/EngineOnFolder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <sstream>

namespace {

// The test hooks of the stand-in library (the same loaded copy the loader uses).
class TFakeAirlite {
public:
  // Points the program's loader at the test library before opening the same file here, so both
  // reach one loaded copy. Then resolves every hook by name and empties the call record, so
  // Calls() starts with this test's calls.
  TFakeAirlite()
  {
    SetAirliteLibraryPath(FAKE_AIRLITE_LIBRARY);
    fLibrary = dlopen(FAKE_AIRLITE_LIBRARY, RTLD_NOW);
    if (!fLibrary) throw std::runtime_error(dlerror());
    Emit = Hook<int (*)(int32_t, const void*, size_t)>("fake_airlite_emit");
    WaitIdle = Hook<void (*)()>("fake_airlite_wait_idle");
    Storm = Hook<void (*)(int)>("fake_airlite_storm");
    Delivered = Hook<long (*)()>("fake_airlite_delivered");
    FailOpen = Hook<void (*)(int)>("fake_airlite_fail_open");
    fCalls = Hook<size_t (*)(char*, size_t)>("fake_airlite_calls");
    ClearCalls = Hook<void (*)()>("fake_airlite_clear_calls");
    ClearCalls();
  }
  // Turns failing opens and the storm off and clears the loader's path before dropping this
  // handle, so a following test starts with opens that succeed and no storm.
  ~TFakeAirlite()
  {
    FailOpen(0);
    Storm(0);
    SetAirliteLibraryPath("");
    dlclose(fLibrary);
  }

  // Queues the raw bytes of iValue as one event. Emit returns 0 when no link is open, the value is
  // over the library's 64-byte limit or the queue is full, and that fails the test; an 11-value
  // int32 array is 44 bytes and fits.
  template <class T>
  void EmitValue(int32_t iCode, const T& iValue)
  {
    ASSERT_TRUE(Emit(iCode, &iValue, sizeof(T)));
  }
  // Reads the whole record into a 64 KiB buffer, the same size as the library's own record, and
  // splits it at newlines: one call per element, in call order.
  std::vector<std::string> Calls() const
  {
    std::vector<char> buffer(65536);
    fCalls(buffer.data(), buffer.size());
    std::vector<std::string> lines;
    std::istringstream stream(buffer.data());
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  // Hooks resolved in the constructor; Emit, WaitIdle and Storm act on the most recently opened
  // link, the others on the library's global state.
  int (*Emit)(int32_t, const void*, size_t);
  void (*WaitIdle)();
  void (*Storm)(int);
  long (*Delivered)();
  void (*FailOpen)(int);
  void (*ClearCalls)();

private:
  // Looks the symbol up in this handle and throws with its name if it is absent, so a library
  // without a hook fails when the fixture is built rather than at the call.
  template <class T>
  T Hook(const char* iName)
  {
    void* symbol = dlsym(fLibrary, iName);
    if (!symbol) throw std::runtime_error(iName);
    return reinterpret_cast<T>(symbol);
  }
  void* fLibrary = nullptr;
  // Private because callers read the record through Calls(), which owns the buffer and the
  // splitting.
  size_t (*fCalls)(char*, size_t) = nullptr;
};

class AirliteConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // A fixture member, so the library is loaded and its record cleared before any test body adds a
  // connection.
  TFakeAirlite fFake;

  // Renders each state from States() as Parameter=value in the order given, so a test can compare
  // the whole sequence of published changes at once.
  std::vector<std::string> Reports()
  {
    std::vector<std::string> result;
    for (const auto& state : States())
      result.push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
    return result;
  }
  // Points the loader at iLibrary and adds a connection with an empty config, which takes the
  // model defaults. Returns the EConnectionError text, or "<started>" when adding succeeded.
  std::string StartError(const std::string& iLibrary)
  {
    SetAirliteLibraryPath(iLibrary);
    try {
      AddConnection<TAirliteConnection, TAirliteConnectionConfigData>(R"({})");
    } catch (const EConnectionError& e) {
      return e.what();
    }
    return "<started>";
  }
};

}  // namespace

TEST_F(AirliteConnection, ParametersPerModelInTheirOrder)
{
  TWebstationConnectionConfigData webstation;
  const std::vector<TParameterInfo> declared = webstation.EnumerateParameters();
  // Six button rows on two sides make 12 buttons with press and led each, plus six channels with
  // four parameters and three status values: 24 + 24 + 3 = 51.
  ASSERT_EQ(declared.size(), 12u * 2u + 6u * 4u + 3u);  // no 7a, 8a, 7b, 8b; six channels
  ExpectDeclaredParameters({declared.begin(), declared.begin() + 4},
                           {{"button/1a/press", "Button 1A Press", pvtBoolean, paRead},
                            {"button/1a/led", "Button 1A LED", pvtString, paWrite},
                            {"button/2a/press", "Button 2A Press", pvtBoolean, paRead},
                            {"button/2a/led", "Button 2A LED", pvtString, paWrite}});
  // Index 12 is the first b-side button, because the six a-side buttons with two parameters each
  // fill indices 0 to 11.
  EXPECT_EQ(declared[12].ID, "button/1b/press");
  // The led pick list holds every lamp state ID in enum order; each one, the last included, ends
  // with CR LF.
  EXPECT_EQ(declared[1].ValueDefinition.StringPickList,
            "off\r\nred\r\ngreen\r\nred/off/slow\r\ngreen/off/slow\r\nred/green/slow\r\nred/off/normal\r\n"
            "green/off/normal\r\nred/green/normal\r\nred/off/fast\r\ngreen/off/fast\r\nred/green/fast\r\n");
  // Channel parameters begin after the 24 button parameters.
  ExpectDeclaredParameters({declared.begin() + 24, declared.begin() + 28},
                           {{"channel/1/on", "Channel 1 On", pvtBoolean, paReadWrite},
                            {"channel/1/fader", "Channel 1 Fader", pvtBoolean, paRead},
                            {"channel/1/start", "Channel 1 Start", pvtBoolean, paRead},
                            {"channel/1/cue", "Channel 1 Cue", pvtBoolean, paReadWrite}});
  ExpectDeclaredParameters({declared.end() - 3, declared.end()},
                           {{"status/nonstop", "Non Stop Status", pvtBoolean, paReadWrite},
                            {"status/micon", "Mic On Status", pvtBoolean, paRead},
                            {"status/silence", "Silence Status", pvtBoolean, paRead}});
  // The Airlite adds rows 7 and 8 and two channels: 16 × 2 + 8 × 4 + 3 = 67.
  EXPECT_EQ(TAirliteConnectionConfigData().EnumerateParameters().size(), 16u * 2u + 8u * 4u + 3u);

  // Ports per model; the keys are always written and missing ones take the model's value.
  EXPECT_EQ(webstation.GetConfig()->AsJSon(false, false).substr(webstation.GetConfig()->AsJSon(false, false).find("\"Host\"")),
            R"("Host":"127.0.0.1","SendPort":18153,"ReceivePort":18152})");
  TAirliteConnectionConfigData airlite;
  // Only ID and Host are given, so both ports fall back to the Airlite's 19551 (send) and 19550
  // (receive), not the Webstation's 18153 and 18152.
  airlite.SetConfig(ParsePersistentStorage(R"({"ID":"a","Host":"10.0.0.5"})")->AsObject());
  EXPECT_EQ(airlite.Host, "10.0.0.5");
  EXPECT_EQ(airlite.SendPort, 19551);
  EXPECT_EQ(airlite.ReceivePort, 19550);
  // Both model names register the same connection class under one vendor.
  CheckRegistration<TAirliteConnection>("Airlite", "D&R", "Airlite");
  CheckRegistration<TAirliteConnection>("Webstation", "D&R", "Webstation");
}

TEST_F(AirliteConnection, OpensWithHostAndPortsAndEventsPublishChanges)
{
  auto& console = AddConnection<TAirliteConnection, TAirliteConnectionConfigData>(
      R"({"Host": "10.1.2.3", "SendPort": 4001, "ReceivePort": 4000})");
  console.Start();
  // The library records open with the receive port before the send port, so ReceivePort 4000 and
  // SendPort 4001 appear as "4000 4001". Registration of the callback follows.
  EXPECT_EQ(fFake.Calls(), (std::vector<std::string>{"open 10.1.2.3 4000 4001", "register"}));

  // Code 34 carries the pressed-button mask: bit 0 is 1a and bit 9 is 2b. Each event publishes
  // only the bits that changed since the previous mask.
  fFake.EmitValue<uint16_t>(34, 0x0001);
  fFake.EmitValue<uint16_t>(34, 0x0201);  // 2b pressed, 1a still held: nothing for 1a
  fFake.EmitValue<uint16_t>(34, 0x0200);
  // Module events carry one int32 per channel; the second on-event clears only channel 4, so only
  // that change is published.
  fFake.EmitValue(96, std::array<int32_t, 8>{1, 0, 0, 1, 0, 0, 0, 0});
  fFake.EmitValue(96, std::array<int32_t, 8>{1, 0, 0, 0, 0, 0, 0, 0});
  fFake.EmitValue(98, std::array<int32_t, 8>{0, 1, 0, 0, 0, 0, 0, 0});
  fFake.EmitValue(106, std::array<int32_t, 8>{0, 0, 1, 0, 0, 0, 0, 0});
  // This cue event has eleven values, but only channels up to eight are published. Index 7 gives
  // channel/8/cue, while indices 8 to 10 publish nothing.
  fFake.EmitValue(97, std::array<int32_t, 11>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1});
  fFake.EmitValue<int32_t>(101, 1);
  fFake.EmitValue<int32_t>(102, 1);
  fFake.EmitValue<int32_t>(105, 0);
  fFake.EmitValue<int32_t>(77, 1);  // unknown: ignored
  fFake.EmitValue<int32_t>(101, 0);
  // Events arrive on the library's thread; waiting until its queue is empty and no callback runs
  // makes Reports() complete.
  fFake.WaitIdle();
  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           "button/1a/press=true", "button/2b/press=true", "button/1a/press=false",
                           "channel/1/on=true", "channel/4/on=true", "channel/4/on=false", "channel/2/fader=true",
                           "channel/3/start=true", "channel/8/cue=true", "status/nonstop=true", "status/micon=true",
                           "status/silence=false", "status/nonstop=false"}));

  // Removing the connection closes the link, and that close is its last recorded call.
  RemoveConnection(console);
  EXPECT_EQ(fFake.Calls().back(), "close");
}

TEST_F(AirliteConnection, WritesCallTheLibraryOrStayUnhandled)
{
  // Button indices run 0 to 7 for side a and 8 to 15 for side b, so 8b is 15 and 6b is 13;
  // channels are passed as their 1-based number. For green/off/normal the call is ctrl_led_blink 0
  // 2 0 1: button 0, green 2, off 0, normal speed 1. Unknown lamp texts, missing buttons and
  // channels outside the model call nothing.
  const struct {
    bool Webstation;
    std::string Parameter;
    TParameterValue Value;
    std::string Call;  // empty: unhandled, nothing called
    // True when the write comes back as a published state; only LED writes that reach the library
    // do.
    bool Echo;
  } cases[] = {
      {false, "button/1a/led", TParameterValue::FromString("green/off/normal"), "ctrl_led_blink 0 2 0 1", true},
      {false, "button/1a/led", TParameterValue::FromString("red/green/normal"), "ctrl_led_blink 0 1 2 1", true},
      {false, "button/8b/led", TParameterValue::FromString("red"), "ctrl_led 15 1", true},
      {false, "button/all/led", TParameterValue::FromString("off"), "ctrl_led 255 0", true},
      {false, "button/2a/led", TParameterValue::FromString("blue"), "", false},
      {false, "button/9a/led", TParameterValue::FromString("red"), "", false},
      {false, "channel/3/on", TParameterValue::FromBoolean(true), "remote_on 3 1", false},
      {false, "channel/8/cue", TParameterValue::FromInteger(0), "remote_cue 8 0", false},
      {false, "channel/9/on", TParameterValue::FromBoolean(true), "", false},
      {false, "channel/0/on", TParameterValue::FromBoolean(true), "", false},
      {false, "channel/10/on", TParameterValue::FromBoolean(true), "", false},
      {false, "status/nonstop", TParameterValue::FromBoolean(true), "remote_non_stop 1", false},
      {true, "button/all/led", TParameterValue::FromString("off"), "", false},
      {true, "button/7a/led", TParameterValue::FromString("red"), "", false},
      {true, "button/6b/led", TParameterValue::FromString("green/off/fast"), "ctrl_led_blink 13 2 0 2", true},
      {true, "channel/7/cue", TParameterValue::FromBoolean(true), "", false},
      {true, "channel/6/cue", TParameterValue::FromBoolean(true), "remote_cue 6 1", false},
  };
  // One connection per model; both use the same loaded library and so share its single call
  // record.
  auto& airlite = AddConnection<TAirliteConnection, TAirliteConnectionConfigData>(R"({"ID": "a"})");
  auto& webstation = AddConnection<TAirliteConnection, TWebstationConnectionConfigData>(R"({"ID": "w"})");
  airlite.Start();
  webstation.Start();
  std::vector<std::string> expectedCalls, expectedEchoes;
  for (const auto& c : cases) {
    WriteTo(c.Webstation ? "w" : "a", c.Parameter, c.Value);
    if (!c.Call.empty()) expectedCalls.push_back(c.Call);
    if (c.Echo) expectedEchoes.push_back(c.Parameter + "=" + c.Value.ToString());
  }
  // A last write on each connection marks the end of its queue.
  WriteTo("a", "status/nonstop", TParameterValue::FromBoolean(false));
  WriteTo("w", "status/nonstop", TParameterValue::FromBoolean(false));
  // Once both end markers are recorded, every earlier write on both queues has reached the
  // library.
  ASSERT_TRUE(WaitUntil([&] {
    const auto calls = fFake.Calls();
    return std::count(calls.begin(), calls.end(), "remote_non_stop 0") == 2;
  }));
  std::vector<std::string> calls = fFake.Calls();
  // Drops the opens, the registrations and the end markers, leaving only the calls the cases
  // produced.
  std::erase_if(calls, [](const std::string& iCall) {
    return iCall.starts_with("open") || iCall == "register" || iCall == "remote_non_stop 0";
  });
  // The two connections' writes interleave; each connection keeps its order.
  std::vector<std::string> sortedCalls = calls, sortedExpected = expectedCalls;
  std::sort(sortedCalls.begin(), sortedCalls.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sortedCalls, sortedExpected);
  // Echoes are also compared sorted, since the two connections publish in no fixed order relative
  // to each other.
  std::vector<std::string> echoes = Reports();
  std::sort(echoes.begin(), echoes.end());
  std::sort(expectedEchoes.begin(), expectedEchoes.end());
  EXPECT_EQ(echoes, expectedEchoes);
}

TEST_F(AirliteConnection, StartFailsWithTheTextsOfAMissingLibraryOrAFailedOpen)
{
  // Every failure to load gives the same text; the particular reason appears only in the error
  // log.
  EXPECT_EQ(StartError("/nonexistent/libairlite.so"), "Error loading airlite.dll");
  EXPECT_EQ(StartError("libairlite.so"), "Error loading airlite.dll");  // never searched for
  EXPECT_EQ(StartError(FAKE_AIRLITE_INCOMPLETE_LIBRARY), "Error loading airlite.dll");
  // The incomplete build lacks one library function, and its name ends the logged error.
  bool reasonLogged = false;
  for (const TLogMessage& log : Logs())
    reasonLogged |= log.Level == llError && log.Text.ends_with(": missing airlite_remote_cue");
  EXPECT_TRUE(reasonLogged);

  // With open failing, airlite_open returns no handle and the start fails; the library still
  // records the attempt.
  fFake.FailOpen(1);
  EXPECT_EQ(StartError(FAKE_AIRLITE_LIBRARY), "airlite_open() error, connection failed");
  fFake.FailOpen(0);
  EXPECT_EQ(StartError(FAKE_AIRLITE_LIBRARY), "<started>");
  // Only calls into the complete library's copy appear here: the failed open, then the successful
  // one and its registration. The failed start registered nothing.
  EXPECT_EQ(fFake.Calls(), (std::vector<std::string>{"open 127.0.0.1 19550 19551", "open 127.0.0.1 19550 19551",
                                                     "register"}));
}

// Stopping while the library's thread keeps delivering events: the callback
// is unregistered, a callback in progress is waited for, and none reaches the
// connection afterwards (the stand-in does not wait itself). Run under TSan too.
TEST_F(AirliteConnection, StopWhileEventsFire)
{
  // Twenty rounds, each on a fresh connection and link, to repeat the race between removal and a
  // running callback.
  for (int round = 0; round < 20; ++round) {
    auto& console = AddConnection<TAirliteConnection, TAirliteConnectionConfigData>(R"({})");
    console.Start();
    const long before = fFake.Delivered();
    fFake.Storm(1);
    // In storm mode events are delivered with no pause while a callback is registered. More than
    // 50 deliveries since the round began shows the storm runs before removal.
    ASSERT_TRUE(WaitUntil([&] { return fFake.Delivered() > before + 50; }));
    RemoveConnection(console);
    // The storm is turned off only after removal, so events keep arriving throughout it.
    fFake.Storm(0);
    // The record is not cleared between rounds, so its last two lines belong to this round's
    // removal.
    const std::vector<std::string> calls = fFake.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "unregister");
    EXPECT_EQ(calls.back(), "close");
  }
  // Storm events toggle buttons 1a and 1b, so states were published during the rounds.
  EXPECT_FALSE(States().empty());
}

TEST(AirliteEngine, ButtonPressDrivesARuleAndARuleLightsALamp)
{
  // Declared before the engine, so it is destroyed after it: the engine is gone before the hooks
  // are unloaded and the loader path cleared.
  TFakeAirlite fake;
  testutil::TTempDir dir{"ordalink-airlite"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "Airlite", "ID": "desk"},
      {"Type": "Dummy", "ID": "d", "Parameters": ["talk,B", "lamp,S"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "desk/button/3a/press", "Destinations": [{"Parameter": "d/talk"}]},
      {"Source": "d/lamp", "Destinations": [{"Parameter": "desk/button/3a/led"}]}
    ]}
  })json");
  // Bit 2 is button 3a; the first rule forwards its press to d/talk.
  fake.EmitValue<uint16_t>(34, 0x0004);
  EXPECT_TRUE(WaitUntil([&] { return running.Value("d", "talk") == "true"; }));
  // Setting d/lamp fires the second rule, which writes red/off/fast to desk's 3a LED. That gives
  // ctrl_led_blink 2 1 0 2: button 2, red 1, off 0, fast 2.
  running.Engine().SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "lamp", TParameterValue::FromString("red/off/fast"), ""));
  EXPECT_TRUE(WaitUntil([&] {
    const auto calls = fake.Calls();
    return std::find(calls.begin(), calls.end(), "ctrl_led_blink 2 1 0 2") != calls.end();
  }));
}
