#pragma once
// The Qt application and a private data folder for the GUI tests of this
// executable (window-state document included).

#include <chrono>
#include <filesystem>
#include <functional>

// The data folder of this test run.
const std::filesystem::path& GuiTestDataFolder();
// Processes posted events until iCondition holds (true) or ten seconds pass.
bool ProcessEventsUntil(const std::function<bool()>& iCondition,
                        std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
