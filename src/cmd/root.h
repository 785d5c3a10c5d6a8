// The command table: rootCmd with the program's commands, help and completion.
#ifndef VORN_CMD_ROOT_H_
#define VORN_CMD_ROOT_H_

namespace vorn {

// Runs the command named by the process arguments. Ends the process with
// status 1 on a usage error; otherwise returns after the action.
void Execute(int argc, char** argv);

}  // namespace vorn

#endif  // VORN_CMD_ROOT_H_
