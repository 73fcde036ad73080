// kwelsp_json.h - a small JSON reader for the tables of cases in
// tests/cases/, which the Python tests read with the json module: objects,
// arrays, strings (escapes included; \u below 0x80 only, which is all the
// tables use), integers, true, false and null. A malformed table throws
// std::runtime_error naming the offset, so a broken file fails its test
// rather than testing less.
#ifndef KWELSP_JSON_H
#define KWELSP_JSON_H

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kwelsp_test {

// Reads JSON text into a tree of values, each holding its kind, the field that kind uses, and its
// children by value. Parsing is recursive descent: the private static functions share the text and
// one offset, which each moves past what it consumed, so a failure can report where it stopped.
// Callers get a tree from parse or load_case, then walk it with the accessors, which throw when
// the value is of another kind.
class Json {
public:
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind() const { return Kind_; }
    bool is_null() const { return Kind_ == Kind::null; }
    // Answers false on a value that is not an object, where the lookup operator throws. A key
    // whose value is null still counts as present.
    bool has(const std::string &Key) const { return Kind_ == Kind::object && Object_.count(Key) != 0; }

    bool boolean() const { return expect(Kind::boolean, "a boolean").Bool_; }
    long long number() const { return expect(Kind::number, "a number").Number_; }
    const std::string &string() const { return expect(Kind::string, "a string").String_; }
    const std::vector<Json> &array() const { return expect(Kind::array, "an array").Array_; }
    const std::map<std::string, Json> &object() const { return expect(Kind::object, "an object").Object_; }
    // A missing key throws and is never inserted, so a misspelt name in a test shows up. The
    // reference points into this tree and lasts no longer than it.
    const Json &operator[](const std::string &Key) const {
        const auto &O = object();
        const auto It = O.find(Key);
        if (It == O.end())
            throw std::runtime_error("no key \"" + Key + "\"");
        return It->second;
    }

    static Json parse(const std::string &Text) {
        std::size_t At = 0;
        Json J = value(Text, At);
        // Trailing white space is allowed, anything else is not: "1 2" stops after the 1, skips
        // the space and fails at offset 2.
        space(Text, At);
        if (At != Text.size())
            fail(At, "text after the value");
        return J;
    }

    // The table tests/cases/Leaf, found beside this header.
    static Json load_case(const std::string &Leaf) {
        // The directory comes from the path the compiler was given for this header, so a relative
        // one is resolved against the working directory of the running test.
        const std::string Here = __FILE__;
        const std::string Path = Here.substr(0, Here.rfind('/')) + "/cases/" + Leaf;
        std::ifstream In(Path);
        if (!In)
            throw std::runtime_error("cannot read " + Path);
        std::ostringstream Text;
        Text << In.rdbuf();
        try {
            return parse(Text.str());
        } catch (const std::runtime_error &E) {
            // The inner message has only an offset; the path in front tells which table is broken.
            throw std::runtime_error(Path + ": " + E.what());
        }
    }

private:
    // Returns the value itself, so that an accessor can check the kind and read its field in one
    // expression.
    const Json &expect(Kind K, const char *What) const {
        if (Kind_ != K)
            throw std::runtime_error(std::string("not ") + What);
        return *this;
    }

    [[noreturn]] static void fail(std::size_t At, const std::string &What) {
        throw std::runtime_error("offset " + std::to_string(At) + ": " + What);
    }

    static void space(const std::string &T, std::size_t &At) {
        while (At < T.size() && (T[At] == ' ' || T[At] == '\n' || T[At] == '\r' || T[At] == '\t'))
            ++At;
    }

    // The offset moves only on a match, so value() can try one word after another from the same
    // place. Near the end of the text the comparison is merely shorter and does not match.
    static bool word(const std::string &T, std::size_t &At, const char *W) {
        const std::string S(W);
        if (T.compare(At, S.size(), S) != 0)
            return false;
        At += S.size();
        return true;
    }

    // The offset must be on the opening quote, and ends just past the closing one. Keys and string
    // values both come through here.
    static std::string text(const std::string &T, std::size_t &At) {
        std::string Out;
        ++At; // the opening quote
        for (;;) {
            if (At >= T.size())
                fail(At, "a string does not end");
            const char C = T[At++];
            // Only an unescaped quote gets here, because the escape branch below consumes the
            // character after a backslash.
            if (C == '"')
                return Out;
            if (C != '\\') {
                Out += C;
                continue;
            }
            if (At >= T.size())
                fail(At, "an escape does not end");
            const char E = T[At++];
            switch (E) {
            case '"':
            case '\\':
            case '/':
                Out += E;
                break;
            case 'n':
                Out += '\n';
                break;
            case 't':
                Out += '\t';
                break;
            case 'r':
                Out += '\r';
                break;
            case 'u': {
                if (At + 4 > T.size())
                    fail(At, "a \\u escape is cut off");
                const unsigned long Code = std::stoul(T.substr(At, 4), nullptr, 16);
                if (Code >= 0x80)
                    fail(At, "a \\u escape above 0x7f");
                Out += static_cast<char>(Code);
                At += 4;
                break;
            }
            default:
                fail(At, "an unknown escape");
            }
        }
    }

    // Skips leading white space, picks the kind from the first character and leaves the offset
    // just past the value. Members and elements are read by calling it again.
    static Json value(const std::string &T, std::size_t &At) {
        space(T, At);
        if (At >= T.size())
            fail(At, "a value is missing");
        Json J;
        const char C = T[At];
        if (C == '{') {
            J.Kind_ = Kind::object;
            ++At;
            space(T, At);
            // The empty object is settled before the loop, which insists on a key each time round;
            // so a comma before the closing brace is an error.
            if (At < T.size() && T[At] == '}') {
                ++At;
                return J;
            }
            for (;;) {
                space(T, At);
                if (At >= T.size() || T[At] != '"')
                    fail(At, "a key is missing");
                const std::string Key = text(T, At);
                space(T, At);
                if (At >= T.size() || T[At] != ':')
                    fail(At, "':' is missing");
                ++At;
                // When a key is repeated, the last value wins.
                J.Object_[Key] = value(T, At);
                space(T, At);
                if (At < T.size() && T[At] == ',') {
                    ++At;
                    continue;
                }
                if (At < T.size() && T[At] == '}') {
                    ++At;
                    return J;
                }
                fail(At, "',' or '}' is missing");
            }
        }
        if (C == '[') {
            J.Kind_ = Kind::array;
            ++At;
            space(T, At);
            // As with objects, only an empty array may close here: in "[1,]" the bracket after the
            // comma is read as a value and refused.
            if (At < T.size() && T[At] == ']') {
                ++At;
                return J;
            }
            for (;;) {
                J.Array_.push_back(value(T, At));
                space(T, At);
                if (At < T.size() && T[At] == ',') {
                    ++At;
                    continue;
                }
                if (At < T.size() && T[At] == ']') {
                    ++At;
                    return J;
                }
                fail(At, "',' or ']' is missing");
            }
        }
        if (C == '"') {
            J.Kind_ = Kind::string;
            J.String_ = text(T, At);
            return J;
        }
        if (word(T, At, "true") || word(T, At, "false")) {
            J.Kind_ = Kind::boolean;
            // The offset is already past the word, so its last two letters decide: "ue" for true,
            // "se" for false.
            J.Bool_ = T[At - 1] == 'e' && T[At - 2] == 'u';
            return J;
        }
        // A new value starts as null, so nothing needs setting.
        if (word(T, At, "null"))
            return J;
        if (C == '-' || (C >= '0' && C <= '9')) {
            std::size_t End = At + 1;
            while (End < T.size() && T[End] >= '0' && T[End] <= '9')
                ++End;
            // Without this check "1.5" would be taken as 1, and the error would complain about the
            // text after it.
            if (End < T.size() && (T[End] == '.' || T[End] == 'e' || T[End] == 'E'))
                fail(End, "only integers are read");
            J.Kind_ = Kind::number;
            J.Number_ = std::stoll(T.substr(At, End - At));
            At = End;
            return J;
        }
        fail(At, "not a JSON value");
    }

    // Says which of the fields below is in use; the others keep their defaults.
    Kind Kind_ = Kind::null;
    bool Bool_ = false;
    long long Number_ = 0;
    std::string String_;
    std::vector<Json> Array_;
    std::map<std::string, Json> Object_;
};

} // namespace kwelsp_test

#endif // KWELSP_JSON_H
