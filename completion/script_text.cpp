/*
 * Supplies the pieces from which the completion scripts of both shells are put together. Names and
 * choices are checked by check_plain_words and then used unquoted, while help text has to pass
 * through single_quoted. option_names selects options with a predicate such as takes_file; when
 * none fits, its empty result makes case_branch leave the branch out.
 */
#include "script_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Letters, digits and . _ - alone: nothing either shell would expand,
// split or match as a pattern.
bool plain_word(std::string_view word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// words: one word, or several split by single spaces.
void check_words(const char* program, std::string_view words)
{
    // The bound includes the size itself, so that an empty text or a trailing space yields an
    // empty word, which is refused. For "0 1 2" start goes 0, 2, 4 and then 6, past the size of 5.
    for (size_t start = 0; start <= words.size();) {
        const size_t end = std::min(words.find(' ', start), words.size());
        if (!plain_word(words.substr(start, end - start))) {
            std::fprintf(stderr, "%s: \"%.*s\" is no plain word for a shell\n", program,
                         static_cast<int>(words.size()), words.data());
            std::exit(1);
        }
        start = end + 1;
    }
}

} // namespace

void check_plain_words(const ProgramHelp& help)
{
    for (OptionTable table : {help.options, first_argument_options()}) {
        for (const ProgramOption& option : table) {
            check_words(help.program, option.name);
            if (option.choices != nullptr)
                check_words(help.program, option.choices);
        }
    }
}

std::string option_names(OptionTable options, const char* separator, bool (*keep)(const ProgramOption& option))
{
    std::string names;
    for (const ProgramOption& option : options) {
        if (keep != nullptr && !keep(option))
            continue;
        if (!names.empty())
            names += separator;
        names += option.name;
    }
    return names;
}

bool takes_value(const ProgramOption& option)
{
    return option.value != nullptr;
}

bool takes_file(const ProgramOption& option)
{
    // Choices go before the kind: an option that has them completes from its list, and so never
    // gets a second branch for files.
    return takes_value(option) && option.choices == nullptr && option.kind == ValueKind::file;
}

bool takes_directory(const ProgramOption& option)
{
    return takes_value(option) && option.choices == nullptr && option.kind == ValueKind::directory;
}

std::string case_branch(const std::string& start, const std::string& patterns, const std::string& action)
{
    return patterns.empty() ? "" : start + patterns + ") " + action + " ;;\n";
}

std::string single_quoted(std::string_view text)
{
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) {
        if (c == '\n')
            quoted += ' ';
        else if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string fill_template(std::string text, const std::vector<std::pair<std::string, std::string>>& fills)
{
    for (const auto& [name, fill] : fills) {
        const std::string mark = "@" + name + "@";
        // The search resumes behind the inserted text, so a fill that holds its own mark cannot
        // loop. Marks of later entries inside a fill are still replaced, which makes the order of
        // fills matter.
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + fill.size()))
            text.replace(at, mark.size(), fill);
    }
    return text;
}
