/*
 * Builds the bash completion of a program by filling one template from its option table. The
 * script walks the words before the cursor to learn whether an option's value or an option name
 * comes next. The branches for values are put together here: one for each option with choices,
 * then one shared by the file options and one by the directory options.
 */
#include "bash_completion.h"

#include "script_text.h"

namespace {

// @VALUE_CASES@ stands at the start of its line, directly before the '') branch, because each
// branch brings its own indent and line end; with no branches the case is still well formed.
const char* const script = R"(# bash completion of @PROGRAM@, written at build time from the option table
# that its --help prints.

_@PROGRAM@()
{
    local cur prev words cword
    # Split at blanks alone: host:port and key=value are one word each.
    _init_completion -n =: || return

    # Where the topic stands.
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W '@FIRST@' -- "$cur"))
        return
    fi

    # As @PROGRAM@ reads them: an option's value is the next word, whatever
    # it looks like.
    local i value_of=
    for ((i = 2; i < cword; i++)); do
        if [[ $value_of ]]; then
            value_of=
        else
            case ${words[i]} in
                @VALUE_OPTIONS@) value_of=${words[i]} ;;
            esac
        fi
    done

    case $value_of in
@VALUE_CASES@        '') COMPREPLY=($(compgen -W '@OPTIONS@' -- "$cur")) ;;
    esac
} &&
    complete -F _@PROGRAM@ @PROGRAM@
)";

} // namespace

std::string bash_completion(const ProgramHelp& help)
{
    const std::string indent(8, ' ');
    std::string value_cases;
    // An option with free text gets no branch: value_of then holds its name, which matches
    // nothing, so no option names are offered where its value belongs.
    for (const ProgramOption& option : help.options) {
        if (takes_value(option) && option.choices != nullptr)
            value_cases += case_branch(indent, option.name,
                                       std::string("COMPREPLY=($(compgen -W '") + option.choices + "' -- \"$cur\"))");
    }
    value_cases += case_branch(indent, option_names(help.options, " | ", takes_file), "_filedir");
    value_cases += case_branch(indent, option_names(help.options, " | ", takes_directory), "_filedir -d");
    return fill_template(script, {{"PROGRAM", help.program},
                                  {"FIRST", option_names(first_argument_options(), " ")},
                                  {"VALUE_OPTIONS", option_names(help.options, " | ", takes_value)},
                                  {"VALUE_CASES", value_cases},
                                  {"OPTIONS", option_names(help.options, " ")}});
}
