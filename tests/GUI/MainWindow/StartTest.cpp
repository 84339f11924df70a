// The start with a configuration of every connection type: the connections
// start as soon as the configuration is loaded, before any status window has
// read a parameter, and a status window fills its list when it is shown.

#include "Classes/ParameterCache.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/LogView.h"
#include "App/BuiltinForms.h"
#include "App/MainWindow.h"
#include "GUI/ScriptedPrompter.h"
#include "Protocols/BuiltinTypes.h"
#include "support/engine/AllTypesConfig.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

TEST(WindowStart, EveryTypeStartsBeforeAnyStatusWindowIsShown)
{
  testutil::TTempDir dir("ordalink-start");
  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  const TAllTypesConfig config = MakeAllTypesConfig(registry, false);
  ASSERT_EQ(config.IDs.size(), registry.GetConnectionTypes().size());
  std::ofstream(dir / "config.json") << config.Json;

  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  TEngineOptions options;
  options.DataFolder = dir.Path().string() + "/";
  options.Registry = &registry;
  options.LogDrainTimeout = std::chrono::milliseconds(500);
  auto window = std::make_unique<TMainForm>(std::move(options), MakeBuiltinFormRegistries());

  // The window is not even shown: every connection was started (running, or
  // failed with its reason where this machine lacks the device or library),
  // and no status window has read the parameter cache.
  std::set<std::string> running;
  for (const std::string& id : config.IDs) {
    SCOPED_TRACE(id);
    const TConnectionStateInfo state = window->Engine().GetConnectionState(id);
    EXPECT_TRUE(state.IsEnabled);
    EXPECT_NE(state.State, csStopped);
    if (state.State == csRunning) running.insert(id);
    ASSERT_NE(window->StatusFormOf(id), nullptr);
    EXPECT_FALSE(window->StatusFormOf(id)->ParametersFilled());
  }
  EXPECT_FALSE(running.empty());

  // The log says so for each running one, while still no window was shown.
  TLogMessageModel& log = window->fLogTreeView->LogModel();
  std::set<std::string> started;
  ASSERT_TRUE(ProcessEventsUntil([&] {
    for (size_t i = 0; i < log.Count(); ++i)
      if (log.Entry(i).Message.Text == "Connection started") started.insert(log.Entry(i).Message.Origin);
    return started == running;
  })) << started.size() << " of " << running.size();
  for (const std::string& id : config.IDs) EXPECT_FALSE(window->StatusFormOf(id)->ParametersFilled()) << id;

  // Shown, a status window fills its list from the cache: every declared
  // parameter of the DHD ECP connection, in one list.
  const std::string ecp = config.IDs[static_cast<size_t>(
      std::find_if(registry.GetConnectionTypes().begin(), registry.GetConnectionTypes().end(),
                   [](const TConnectionTypeInfo& iType) { return iType.ID == "DHDECP"; }) -
      registry.GetConnectionTypes().begin())];
  window->show();
  window->SelectConnections({ecp});
  TBaseConnectionStatusForm& form = *window->StatusFormOf(ecp);
  ASSERT_TRUE(ProcessEventsUntil([&] { return form.ParametersFilled(); }));
  const size_t declared = window->Engine().ParameterCache().GetParametersOfConnection(ecp).size();
  EXPECT_GT(declared, 4095u);
  EXPECT_EQ(static_cast<size_t>(form.vstParameters->topLevelItemCount()), declared);
  EXPECT_NE(form.FindParameterNode("logic/4095"), nullptr);
  // The others wait for their own showing.
  EXPECT_FALSE(window->StatusFormOf(config.IDs.front())->ParametersFilled());
  window.reset();
  EXPECT_EQ(prompter.UnexpectedCount(), 0u);
}
