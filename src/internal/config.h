#ifndef VORN_INTERNAL_CONFIG_H_
#define VORN_INTERNAL_CONFIG_H_

namespace vorn {

// Action of the `config` command: the interactive configuration dialogue.
void RunConfig();

}  // namespace vorn

#endif  // VORN_INTERNAL_CONFIG_H_
