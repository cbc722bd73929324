#include <gtest/gtest.h>

#include <string>

#include "report/bug_report.hpp"

namespace {

struct BodyCase {
    const char* label;
    const char* body;
};

void PrintTo(const BodyCase& c, std::ostream* out)
{
    *out << c.label;
}

} // namespace

class AcceptedConfigBody : public testing::TestWithParam<BodyCase> {};

TEST_P(AcceptedConfigBody, ReadsVersionAndServerUrl)
{
    const auto config = report::parse_bug_report_config(GetParam().body);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(*config, (report::BugReportConfig{2, "https://reports.example/upload"}));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, AcceptedConfigBody,
    testing::Values(BodyCase{"plain", R"({"version":2,"server_url":"https://reports.example/upload"})"},
                    BodyCase{"keys_reversed", R"({"server_url":"https://reports.example/upload","version":2})"},
                    BodyCase{"extra_keys_ignored",
                             R"({"version":2,"server_url":"https://reports.example/upload","ttl":60,
                     "mirrors":["a","b"],"note":null})"},
                    BodyCase{"surrounding_whitespace",
                             " \n{ \"version\" : 2 , \"server_url\" : \"https://reports.example/upload\" }\n"}),
    [](const auto& info) { return std::string(info.param.label); });

class RejectedConfigBody : public testing::TestWithParam<BodyCase> {};

TEST_P(RejectedConfigBody, IsAnErrorSayingWhatIsWrong)
{
    const auto config = report::parse_bug_report_config(GetParam().body);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message().find("bug report config"), std::string::npos) << config.error().message();
}

INSTANTIATE_TEST_SUITE_P(Bodies, RejectedConfigBody,
                         testing::Values(BodyCase{"empty", ""}, BodyCase{"not_json", "<html>busy</html>"},
                                         BodyCase{"truncated", R"({"version":2,"server_url":"https://reports.exa)"},
                                         BodyCase{"array", R"([2,"https://reports.example/upload"])"},
                                         BodyCase{"no_version", R"({"server_url":"https://reports.example/upload"})"},
                                         BodyCase{"no_server_url", R"({"version":2})"},
                                         BodyCase{"negative_version", R"({"version":-2,"server_url":"u"})"},
                                         BodyCase{"fractional_version", R"({"version":2.5,"server_url":"u"})"},
                                         BodyCase{"float_literal_version", R"({"version":2.0,"server_url":"u"})"},
                                         BodyCase{"version_2_pow_32", R"({"version":4294967296,"server_url":"u"})"},
                                         BodyCase{"version_past_64_bits",
                                                  R"({"version":36893488147419103232,"server_url":"u"})"},
                                         BodyCase{"version_as_text", R"({"version":"2","server_url":"u"})"},
                                         BodyCase{"version_null", R"({"version":null,"server_url":"u"})"},
                                         BodyCase{"server_url_number", R"({"version":2,"server_url":7})"},
                                         BodyCase{"server_url_null", R"({"version":2,"server_url":null})"},
                                         BodyCase{"invalid_utf8", "{\"version\":2,\"server_url\":\"\xff\"}"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ConfigBodyLimits, LargestVersionAndValuesThatOnlyTheCallerRefusesStillParse)
{
    // Version 1 and an empty server_url are well-formed; refusing them is get_bug_report_config's job.
    EXPECT_EQ(report::parse_bug_report_config(R"({"version":4294967295,"server_url":"u"})"),
              (report::BugReportConfig{4294967295u, "u"}));
    EXPECT_EQ(report::parse_bug_report_config(R"({"version":1,"server_url":""})"), (report::BugReportConfig{1, ""}));
}

TEST(ReportServer, AConfigurationFromHttpsMustNameAnHttpsServer)
{
    struct Case {
        std::string config_url;
        std::string server_url;
        bool accepted;
    };
    for (const auto& [config_url, server_url, accepted] : std::vector<Case>{
             {"https://config.example/BugReport.php", "https://reports.example/u", true},
             {"https://config.example/BugReport.php", "http://reports.example/u", false},
             {"https://config.example/BugReport.php", "HTTP://reports.example/u", false},
             {"http://127.0.0.1:8080/BugReport.php", "http://127.0.0.1:8080/u", true},
             {"http://127.0.0.1:8080/BugReport.php", "https://reports.example/u", true},
         }) {
        const auto checked = report::check_report_server(config_url, server_url);
        EXPECT_EQ(checked.has_value(), accepted) << config_url << " " << server_url;
        if (!accepted) {
            EXPECT_EQ(checked.error().message(),
                      "the bug report server " + server_url + " is not https, but its configuration came over https");
        }
    }
}
