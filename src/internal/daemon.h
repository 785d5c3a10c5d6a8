#ifndef VORN_INTERNAL_DAEMON_H_
#define VORN_INTERNAL_DAEMON_H_

namespace vorn {

// Action of the `daemon` command: the watch daemon; returns when it ends.
void RunDaemon();

}  // namespace vorn

#endif  // VORN_INTERNAL_DAEMON_H_
