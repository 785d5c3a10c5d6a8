// Self-update: download, verify and install a new build. Command-line thread.
#ifndef VORN_INTERNAL_UPDATE_H_
#define VORN_INTERNAL_UPDATE_H_

#include <string>

namespace vorn {

// Action of `update`; an empty selector means "latest".
void RunUpdate(const std::string& version);

}  // namespace vorn

#endif  // VORN_INTERNAL_UPDATE_H_
