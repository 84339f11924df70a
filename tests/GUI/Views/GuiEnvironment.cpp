// The Qt application and data folder shared with the foundation's GUI tests.
#include "GUI/Foundation/GuiTestEnvironment.cpp"
