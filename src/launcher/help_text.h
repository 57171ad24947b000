// The help that --help, -h and help print: how the bridge is started, where its settings are
// searched, the settings and environment variables, the log and the exit statuses.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// `configured` is QUORBIT_CYPRESSBRIDGE_CONFIGPATH; the folders searched follow from `home` and
// `working_dir` as the launch's own search has them.
std::string HelpText(std::string_view build_version, std::string_view documentation_url, const std::string& configured,
                     const std::string& home, const std::string& working_dir);

}  // namespace qb
