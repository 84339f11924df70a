// The Qt application and private data folder of the GUI tests, shared with
// the foundation's test executable.
#include "../Foundation/GuiTestEnvironment.cpp"
