#pragma once

#include <cstdint>
#include <string>

// What the station reads from a cloud answer (GBK text as CloudPost returns it). Every cloud
// answer goes through this one parser: it never throws, and an answer nested deeper than any
// real one is unusable. Anything of another shape counts as missing: an answer that is not a
// JSON object, "success" that is not a boolean, "code" that is not an integer (a string code
// is kept as codeText), "message" or "accessToken" that is not a string.
struct CloudAnswer {
    bool isObject = false;
    bool success = false;
    bool hasCode = false;
    int64_t code = 0;
    std::string codeText; // "code" when the cloud sent it as a string
    std::string message;
    std::string accessToken; // "data"."accessToken"
};

CloudAnswer ParseCloudAnswer(const std::string& answer);

// The login dialog's verdict on one LoginRequest result.
struct LoginOutcome {
    bool loggedIn = false;
    std::string accessToken;
    std::string failureText; // "登录失败：..." when not logged in
};

LoginOutcome EvaluateLogin(int result, const std::string& answer);
