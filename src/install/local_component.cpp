/*
 * Turns a downloaded component into a JSON object, leaving its error out.
 */
#include "install/local_component.hpp"

namespace installer {

nlohmann::ordered_json to_json(const LocalComponent& component)
{
    nlohmann::ordered_json json;
    json["role"] = component.role;
    json["version"] = component.version;
    json["size"] = component.size;
    json["md5"] = component.md5;
    // Both arms need the same type, hence the explicit null object.
    json["path"] = component.path ? nlohmann::ordered_json(*component.path) : nlohmann::ordered_json(nullptr);
    return json;
}

} // namespace installer
