// The Qt application and private data folder of this test executable: the
// same environment as the foundation tests.
#include "GUI/Foundation/GuiTestEnvironment.cpp"
