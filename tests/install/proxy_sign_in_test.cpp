/*
 * Plays both ends of a proxy sign-in: spawned tasks call the prompt's ask() as requests would,
 * while the test thread stands in for the page, waiting for a form and then giving the answer. The
 * forms collect in a list shared between threads under a mutex. The order matters throughout: a
 * form must have been shown before answer() is accepted, and the tasks are joined only after that,
 * since ask() returns once there is an answer. What an answer leaves behind, credentials or a
 * cancel, decides whether a later ask() shows another form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/proxy_sign_in.hpp"
#include "support/task.hpp"

using installer::ProxySignInPrompt;
using support::http::ProxyChallenge;
using support::http::ProxyCredentials;
using namespace std::chrono_literals;

namespace {

// The page as the prompt sees it: the forms it was asked to show.
struct Page {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> forms;

    // The callback keeps a pointer to this page, so the page must outlive the prompt; the tests
    // declare it first for that reason.
    ProxySignInPrompt::Show show()
    {
        return [this](std::string_view event, const nlohmann::ordered_json& payload) {
            EXPECT_EQ(event, "proxy_sign_in");
            std::lock_guard lock(mutex);
            forms.push_back(payload);
        };
    }

    std::size_t shown()
    {
        std::lock_guard lock(mutex);
        return forms.size();
    }

    // Polls for at most 500 × 10 ms, about five seconds, so a form that never comes fails the test
    // instead of hanging it.
    void wait_for(std::size_t count)
    {
        for (int i = 0; i < 500 && shown() < count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(shown(), count);
    }
};

const std::string proxy = "http://127.0.0.1:3128";

} // namespace

TEST(ProxySignInPrompt, RequestsWaitingOnOneProxyShareOneFormAndItsAnswer)
{
    Page page;
    ProxySignInPrompt prompt(page.show());
    std::vector<support::Task<std::optional<ProxyCredentials>>> parts;
    for (int i = 0; i < 4; ++i) {
        parts.push_back(support::spawn([&] { return prompt.ask(ProxyChallenge{proxy, "Corp", std::nullopt}); }));
    }
    page.wait_for(1);
    // The first form ends the wait above at once; the pause gives the other tasks time to show a
    // second one, which the count would otherwise miss.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(page.shown(), 1U);
    // The ordered JSON keeps its keys as inserted, so this text also fixes their order.
    EXPECT_EQ(page.forms[0].dump(), R"({"proxy":"http://127.0.0.1:3128","realm":"Corp","refused":false})");
    EXPECT_FALSE(prompt.known(proxy));

    ASSERT_TRUE(prompt.answer(proxy, ProxyCredentials{"ann", "s3cret"}));
    for (auto& part : parts) {
        EXPECT_EQ(part.join(), (ProxyCredentials{"ann", "s3cret"}));
    }
    EXPECT_EQ(prompt.known(proxy), (ProxyCredentials{"ann", "s3cret"}));
    // Credentials are kept per proxy URL: the same host at another port has none.
    EXPECT_FALSE(prompt.known("http://127.0.0.1:8080"));
}

TEST(ProxySignInPrompt, RefusedCredentialsAskAgainUnlessAnotherRequestAlreadyHasNewOnes)
{
    Page page;
    ProxySignInPrompt prompt(page.show());
    const ProxyCredentials wrong{"ann", "wrong"};
    const ProxyCredentials right{"ann", "right"};
    auto first = support::spawn([&] { return prompt.ask(ProxyChallenge{proxy, "", std::nullopt}); });
    page.wait_for(1);
    ASSERT_TRUE(prompt.answer(proxy, wrong));
    EXPECT_EQ(first.join(), wrong);

    // The challenge now carries the credentials that were refused. They equal the kept ones, so
    // the prompt has nothing better to offer and must ask.
    auto again = support::spawn([&] { return prompt.ask(ProxyChallenge{proxy, "", wrong}); });
    page.wait_for(2);
    EXPECT_EQ(page.forms[1]["refused"], true);
    ASSERT_TRUE(prompt.answer(proxy, right));
    EXPECT_EQ(again.join(), right);

    // A request refused with the old ones takes the new ones without a form.
    EXPECT_EQ(prompt.ask(ProxyChallenge{proxy, "", wrong}), right);
    EXPECT_EQ(page.shown(), 2U);
}

TEST(ProxySignInPrompt, ACancelHoldsForTheRestOfTheInstallationOnly)
{
    Page page;
    ProxySignInPrompt prompt(page.show());
    auto asked = support::spawn([&] { return prompt.ask(ProxyChallenge{proxy, "", std::nullopt}); });
    page.wait_for(1);
    ASSERT_TRUE(prompt.answer(proxy, std::nullopt));
    // value() unwraps the task's own result; the optional inside it is the one a cancel leaves
    // empty.
    EXPECT_FALSE(asked.join().value());
    // The other parts of a download that meet the proxy give up without a second form.
    EXPECT_FALSE(prompt.ask(ProxyChallenge{proxy, "", std::nullopt}));
    EXPECT_EQ(page.shown(), 1U);

    // Without this the cancel would still hold, ask() would return empty at once and no second
    // form would come.
    prompt.begin_installation(); // Retry
    auto retried = support::spawn([&] { return prompt.ask(ProxyChallenge{proxy, "", std::nullopt}); });
    page.wait_for(2);
    ASSERT_TRUE(prompt.answer(proxy, ProxyCredentials{"ann", "right"}));
    EXPECT_EQ(retried.join(), (ProxyCredentials{"ann", "right"}));
}

TEST(ProxySignInPrompt, AnAnswerNobodyAskedForIsRefused)
{
    Page page;
    ProxySignInPrompt prompt(page.show());
    const auto unasked = prompt.answer(proxy, ProxyCredentials{"ann", "s3cret"});
    // A refused answer must not be stored either, as the last check shows.
    ASSERT_FALSE(unasked);
    EXPECT_EQ(unasked.error().message(), "no sign-in is asked for at the proxy http://127.0.0.1:3128");
    EXPECT_FALSE(prompt.known(proxy));
}
