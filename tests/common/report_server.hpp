// A stand-in for the maker's bug-report service on 127.0.0.1: the configuration endpoint and the
// upload endpoint in one recording server, plus two paths that never answer. Header-only.
#pragma once

#include <string>
#include <utility>

#include "common/recording_server.hpp"

namespace test_server {

class ReportServer : public RecordingServer {
public:
    static constexpr const char* config_path = "/bugreport/BugReport.php";
    static constexpr const char* upload_path = "/upload";
    // Both answer only when the server goes away, or after a long while: for the time limits.
    static constexpr const char* stalled_config_path = "/stalled/BugReport.php";
    static constexpr const char* stalled_upload_path = "/stalled/upload";

    ReportServer()
    {
        answer_config(200, R"({"version":2,"server_url":"http://127.0.0.1:1/unset"})");
        answer_upload(200);
        stall(stalled_config_path);
        stall(stalled_upload_path);
    }

    void answer_config(int status, std::string body)
    {
        answer(config_path, status, std::move(body), "application/json");
    }
    void answer_upload(int status) { answer(upload_path, status, "stored"); }
};

} // namespace test_server
