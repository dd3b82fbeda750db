// Reading cloud answers of every shape, and the login verdict built on them.
#include "cloud/CloudAnswer.h"

#include <gtest/gtest.h>

namespace {

// Checks ParseCloudAnswer, which turns an answer text into a CloudAnswer whose fields are filled
// only when the JSON value has the expected type, and EvaluateLogin, which combines a transport
// result with an answer into a LoginOutcome. The first test covers mistyped fields, non-object or
// cut-off input and deep nesting. The second walks a table of results and answers, expecting
// either the token or a failure text made of the fixed prefix plus the cloud's message, the
// transport's error text or a fixed no-token text.
TEST(CloudAnswer, FieldsOfTheRightTypeOnly)
{
    CloudAnswer a = ParseCloudAnswer("{\"success\":false,\"code\":100000005,\"message\":\"登录已过期\"}");
    EXPECT_TRUE(a.isObject);
    EXPECT_FALSE(a.success);
    EXPECT_TRUE(a.hasCode);
    EXPECT_EQ(a.code, 100000005);
    EXPECT_EQ(a.message, "登录已过期");

    a = ParseCloudAnswer("{\"success\":\"true\",\"code\":\"2001\",\"message\":7,\"data\":{\"accessToken\":5}}");
    EXPECT_TRUE(a.isObject);
    EXPECT_FALSE(a.success);
    // A code sent as a string leaves hasCode false, but its text is still kept in codeText.
    EXPECT_FALSE(a.hasCode);
    EXPECT_EQ(a.codeText, "2001");
    EXPECT_EQ(a.message, "");
    EXPECT_EQ(a.accessToken, "");

    for (const char* text : {"", "<html>500</html>", "[1,2]", "\"text\"", "{\"success\":true", "null"}) {
        a = ParseCloudAnswer(text);
        EXPECT_FALSE(a.isObject) << text;
        EXPECT_FALSE(a.success) << text;
    }

    // Nesting far beyond any real answer is refused without exhausting the stack.
    std::string deep = "{\"success\":true,\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(ParseCloudAnswer(deep).success);
    // An unclosed run of 10000 brackets is not taken for an object.
    EXPECT_FALSE(ParseCloudAnswer(std::string(10000, '[')).isObject);
}

TEST(CloudAnswer, LoginVerdicts)
{
    struct Case {
        int result;
        std::string answer;
        bool loggedIn;
        std::string text; // token when logged in, else the failure text
    };
    const std::string fail = "登录失败：";
    const std::string noToken = fail + "云平台未返回有效的访问令牌";
    // With result -2 the answer is the transport's error text and is appended to the prefix as is.
    // Every success whose token is missing, not a string, empty, holding CR/LF or holding
    // non-ASCII bytes gives noToken and an empty token.
    const Case cases[] = {
        {0, "{\"success\":true,\"data\":{\"accessToken\":\"abc123\"}}", true, "abc123"},
        {-2, "Couldn't connect to server", false, fail + "Couldn't connect to server"},
        {-2, "云平台应答过大", false, fail + "云平台应答过大"},
        {0, "{\"success\":false,\"code\":100000001,\"message\":\"账号或密码错误\"}", false, fail + "账号或密码错误"},
        {0, "<html><body>500</body></html>", false, fail},
        {0, "", false, fail},
        {0, "{\"success\":\"true\",\"message\":\"x\"}", false, fail + "x"},
        {0, "{\"success\":false,\"message\":123}", false, fail},
        {0, "{\"success\":true}", false, noToken},
        {0, "{\"success\":true,\"data\":\"abc\"}", false, noToken},
        {0, "{\"success\":true,\"data\":{\"accessToken\":42}}", false, noToken},
        {0, "{\"success\":true,\"data\":{\"accessToken\":\"\"}}", false, noToken},
        {0, "{\"success\":true,\"data\":{\"accessToken\":\"a\\r\\nX-Other: 1\"}}", false, noToken},
        {0, "{\"success\":true,\"data\":{\"accessToken\":\"令牌\"}}", false, noToken},
    };
    for (const Case& c : cases) {
        LoginOutcome o = EvaluateLogin(c.result, c.answer);
        EXPECT_EQ(o.loggedIn, c.loggedIn) << c.answer;
        EXPECT_EQ(c.loggedIn ? o.accessToken : o.failureText, c.text) << c.answer;
        if (!c.loggedIn) {
            EXPECT_EQ(o.accessToken, "") << c.answer;
        }
    }
}

} // namespace
