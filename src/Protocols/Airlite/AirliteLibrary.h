/* The C interface of the D&R console control library as this program calls
 * it: plain C declarations, shared by the loader (AirliteAPI) and by any
 * library that stands in for the console maker's one. Every function uses
 * the C calling convention; texts are NUL-terminated UTF-8. */
#ifndef ORDALINK_AIRLITE_LIBRARY_H
#define ORDALINK_AIRLITE_LIBRARY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection of the library to the console's controller software; NULL is
 * no connection. */
typedef void* airlite_handle;

/* One event: its code and a pointer to the event's data, whose layout the
 * code decides (see AirliteProtocol.h). The second field is not used. */
typedef struct airlite_event {
  int32_t code;
  int32_t reserved;
  const void* data;
} airlite_event;

/* Called on a thread of the library's choosing. */
typedef void (*airlite_callback)(const airlite_event* event, void* user_data);

/* The functions the program needs. */
typedef airlite_handle (*airlite_open_fn)(const char* host, uint16_t receive_port, uint16_t send_port);
typedef void (*airlite_close_fn)(airlite_handle handle);
typedef void (*airlite_register_callback_fn)(airlite_handle handle, airlite_callback callback, void* user_data);
typedef void (*airlite_unregister_callback_fn)(airlite_handle handle);
typedef void (*airlite_ctrl_led_fn)(airlite_handle handle, int32_t button, int32_t colour);
typedef void (*airlite_ctrl_led_blink_fn)(airlite_handle handle, int32_t button, int32_t colour1, int32_t colour2,
                                          int32_t speed);
typedef void (*airlite_remote_on_fn)(airlite_handle handle, int32_t channel, int32_t on);
typedef void (*airlite_remote_cue_fn)(airlite_handle handle, int32_t channel, int32_t on);
typedef void (*airlite_remote_non_stop_fn)(airlite_handle handle, int32_t on);

#ifdef __cplusplus
}
#endif

#endif
