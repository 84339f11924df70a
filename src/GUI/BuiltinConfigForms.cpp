#include "GUI/BaseConnectionConfigForm.h"

#include "Protocols/Dummy/DummyConnectionConfig.h"
#include "Protocols/MQTT/MQTTConnectionConfig.h"
#include "Protocols/RESTAPI/RESTAPIConnectionConfig.h"
#include "Protocols/Scheduler/SchedulerConnectionConfig.h"
#include "Protocols/Timer/TimerConnectionConfig.h"

void RegisterBuiltinConnectionConfigForms(TConnectionConfigFormRegistry& ioRegistry)
{
  // Each connection family registers its dialog here, in the order of
  // RegisterBuiltinConnectionTypes. Types without a dialog of their own get
  // the base dialog.
  RegisterMQTTConnectionConfigForm(ioRegistry);
  RegisterRESTAPIConnectionConfigForm(ioRegistry);
  RegisterTimerConnectionConfigForm(ioRegistry);
  RegisterSchedulerConnectionConfigForm(ioRegistry);
  RegisterDummyConnectionConfigForm(ioRegistry);
}
