/*
 * Builds the zsh completion of a program from its option table, with a template that walks the
 * words before the cursor as the bash one does. Here option names are offered together with their
 * help text, and a value without choices, file or directory shows a message that says what it is.
 */
#include "zsh_completion.h"

#include "script_text.h"

namespace {

const char* const script = R"(#compdef @PROGRAM@
# zsh completion of @PROGRAM@, written at build time from the option table
# that its --help prints.

# Where the topic stands.
if (( CURRENT == 2 )); then
  local -a first=(
@FIRST@  )
  _describe -t options option first
  return
fi

# As @PROGRAM@ reads them: an option's value is the next word, whatever it
# looks like.
local i value_of=
for (( i = 3; i < CURRENT; i++ )); do
  if [[ -n $value_of ]]; then
    value_of=
  else
    case $words[i] in
      (@VALUE_OPTIONS@) value_of=$words[i] ;;
    esac
  fi
done

local -a options=(
@OPTIONS@)
case $value_of in
@VALUE_CASES@  ('') _describe -t options option options ;;
esac
)";

// The options, one "name:help" to a line, for _describe.
std::string described(OptionTable options)
{
    std::string lines;
    // _describe ends the name at the first colon; check_plain_words lets no colon into a name, so
    // the one added here is that colon.
    for (const ProgramOption& option : options)
        lines += "    " + single_quoted(std::string(option.name) + ":" + option.help) + "\n";
    return lines;
}

} // namespace

std::string zsh_completion(const ProgramHelp& help)
{
    // Opens the pattern in zsh's bracketed form, and case_branch adds the closing bracket:
    // --will-qos gives (--will-qos) compadd -- 0 1 2 ;;
    const std::string start = "  (";
    std::string value_cases;
    for (const ProgramOption& option : help.options) {
        // File and directory options are left to the two shared branches after the loop.
        if (!takes_value(option) || takes_file(option) || takes_directory(option))
            continue;
        // Its choices, or what its value is, as the help text names it.
        const std::string action = option.choices != nullptr ? std::string("compadd -- ") + option.choices
                                                             : "_message -e value " + single_quoted(option.value);
        value_cases += case_branch(start, option.name, action);
    }
    value_cases += case_branch(start, option_names(help.options, "|", takes_file), "_files");
    value_cases += case_branch(start, option_names(help.options, "|", takes_directory), "_files -/");
    return fill_template(script, {{"PROGRAM", help.program},
                                  {"FIRST", described(first_argument_options())},
                                  {"VALUE_OPTIONS", option_names(help.options, "|", takes_value)},
                                  {"OPTIONS", described(help.options)},
                                  {"VALUE_CASES", value_cases}});
}
