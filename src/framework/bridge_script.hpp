#pragma once
// The script the framework injects at document start into the program's own pages. It
// gives the page window.__PELLIX__ with
//   invoke(command, args) -> Promise: resolves with the JSON answer, rejects with the error
//                                     (a JSON string for the program's error texts);
//   listen(event, handler) -> Promise<unlisten>: handler({event, id, payload}) is called for
//                                     each event emitted after the registration completed;
//                                     unlisten() stops it at once.
// Calls go to the native message handler named ipc_message_handler; answers and events come
// back, in order, through window.__PELLIX_IPC__.deliver(items) (see page_outbox.hpp).
#include <string_view>

namespace pellix {

inline constexpr std::string_view ipc_message_handler = "pellixIpc";

std::string_view bridge_script();

}  // namespace pellix
