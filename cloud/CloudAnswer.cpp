/*
 * Turns a cloud answer into a CloudAnswer with JsonCpp and judges a login result from it. A
 * transport failure, a success that is not true, or an unusable token each gives failure text;
 * otherwise the token is taken.
 */
#include "cloud/CloudAnswer.h"

#include <json/json.h>
#include <memory>

CloudAnswer ParseCloudAnswer(const std::string& answer)
{
    CloudAnswer out;
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        // Limits nesting depth; a deeper answer makes JsonCpp throw, which is caught below.
        builder["stackLimit"] = 256;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(answer.data(), answer.data() + answer.size(), &root, &errors)) {
            // On a parse failure the defaults are returned, so isObject is false and nothing else
            // is set.
            return out;
        }
        if (!root.isObject()) {
            return out;
        }
        out.isObject = true;
        const Json::Value& success = root["success"];
        out.success = success.isBool() && success.asBool();
        const Json::Value& code = root["code"];
        // A code like 200 sets hasCode. A fractional code such as 1.5 is neither an integer nor a
        // string, so it is dropped.
        if (code.isInt64()) {
            out.hasCode = true;
            out.code = code.asInt64();
        } else if (code.isString()) {
            out.codeText = code.asString();
        }
        const Json::Value& message = root["message"];
        if (message.isString()) {
            out.message = message.asString();
        }
        const Json::Value& data = root["data"];
        if (data.isObject() && data["accessToken"].isString()) {
            out.accessToken = data["accessToken"].asString();
        }
    } catch (const std::exception&) {
        // JsonCpp throws on nesting beyond stackLimit; such an answer is simply unusable.
        return CloudAnswer();
    }
    return out;
}

namespace {

bool IsUsableToken(const std::string& token)
{
    if (token.empty() || token.size() > 4096) {
        return false;
    }
    for (char c : token) {
        // Control bytes, space, DEL and every byte from 0x80 up are refused, so a token is
        // printable ASCII with no blanks; "ab c" fails at the space.
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace

LoginOutcome EvaluateLogin(int result, const std::string& answer)
{
    LoginOutcome out;
    const std::string prefix = "登录失败：";
    if (result != 0) {
        // For a transport failure, answer holds the error text CloudPost wrote, not JSON, so it is
        // shown as it stands.
        out.failureText = prefix + answer;
        return out;
    }
    CloudAnswer a = ParseCloudAnswer(answer);
    if (!a.success) {
        out.failureText = prefix + a.message;
        return out;
    }
    if (!IsUsableToken(a.accessToken)) {
        // Counted as a login, an empty token would leave every later cloud call skipped in
        // silence; one with blanks or line breaks would end up inside a request header.
        out.failureText = prefix + "云平台未返回有效的访问令牌";
        return out;
    }
    out.loggedIn = true;
    out.accessToken = a.accessToken;
    return out;
}
