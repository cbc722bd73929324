// The six texts of one install call, as the page sends them.
#pragma once

#include <string>

namespace installer {

struct AppInfo {
    std::string business;
    std::string product;
    std::string name;
    std::string app_id;
    std::string brand;
    std::string feed_url;
};

} // namespace installer
