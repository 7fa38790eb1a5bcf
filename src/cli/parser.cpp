/*
 * Turns the command-line words into arguments to run with, a help or version text, or an error
 * with its usage. parse_command_line starts a Parser at the top command; it walks the words left
 * to right, calls itself for a subcommand, and fills a chain of Parsed records, one for each
 * command entered. The path of commands is shared by reference and grows on the way down, so help
 * and error texts name the command reached. A help or version request ends the reading at once,
 * and only a complete read goes through to_args.
 */
#include "cli/parser.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/error.h"
#include "cli/near_name.h"
#include "log/log.h"
#include "settings/artefact_kinds.h"

namespace tovik::cli {
namespace {

constexpr std::string_view help_subcommand_about =
    "Print this message or the help of the given subcommand(s)";

// The parser's own `help` subcommand, as its help shows it.
const CommandSpec& help_subcommand() {
    // One static object, returned by reference: usage_line and render_help recognise `help` by
    // comparing addresses, so a copy of this spec would be rendered as an ordinary command.
    static const CommandSpec spec{
        "help", help_subcommand_about, {}, {{"COMMAND", "Print help for the subcommand(s)", false}}, {}};
    return spec;
}

// A word the user typed, quoted in an error: it may hold controls (a path
// an editor passes on), escaped so that it cannot break the message's
// lines. The rest of each message is the parser's own text, kept as it is.
std::string quoted(std::string_view word) { return "'" + log::escape_controls(word) + "'"; }

// What one command received, keyed by the option ids of the grammar rather than by the spelling
// typed, so short and long forms meet in one entry. `sub` stays null unless a subcommand was
// entered.
struct Parsed {
    const CommandSpec* spec = nullptr;
    std::map<std::string_view, std::string> values;
    std::set<std::string_view> flags;
    std::vector<std::string> positionals;
    std::unique_ptr<Parsed> sub;
};

// A request for help or the version, which ends the reading of the words:
// its text is printed instead of running a command.
using Answer = std::optional<ParseOutcome>;

// Where reading goes on after an option word: the next word, or nowhere
// because the word asked for help or the version.
struct Step {
    // Index of the next word to read; it has no meaning once `answer` is set, and the callers
    // check `answer` first.
    size_t next = 0;
    Answer answer;
};

// Joins the names along `path`, which must not be empty: top, dock, start gives "tovik dock start
// [OPTIONS]" and so on. The loop starts at 1 because the top command is already written, in lower
// case.
std::string usage_line(const std::vector<const CommandSpec*>& path) {
    const CommandSpec& spec = *path.back();
    std::string usage = "tovik";
    for (size_t i = 1; i < path.size(); ++i) usage += " " + std::string(path[i]->name);
    // -h/--help at least, except under `help`, which takes names only.
    if (&spec != &help_subcommand()) usage += " [OPTIONS]";
    // Required options are spelt out by their long name, so the grammar has to give each of them
    // one.
    for (const auto& o : spec.options)
        if (o.required) usage += " --" + std::string(o.long_name) + " <" + std::string(o.id) + ">";
    for (const auto& p : spec.positionals) usage += " [" + std::string(p.id) + "]...";
    if (!spec.subcommands.empty()) usage += " [COMMAND]";
    return usage;
}

// Without a short name, four spaces take the place of "-x, ", so that the long names line up in
// one column.
std::string option_label(const OptionSpec& o) {
    std::string label = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    label += "--" + std::string(o.long_name);
    if (o.takes_value) label += " <" + std::string(o.id) + ">";
    return label;
}

void append_section(std::string& out, std::string_view title,
                    const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    size_t width = 0;
    // The widest left cell sets the column. With cells of 5 and 8 characters the width is 8, and
    // the padding below is 8 - 5 + 2 = 5 and 8 - 8 + 2 = 2 spaces.
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    out += "\n";
    out += title;
    out += ":\n";
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        if (!right.empty()) out += std::string(width - left.size() + 2, ' ') + right;
        out += "\n";
    }
}

std::string render_help(const std::vector<const CommandSpec*>& path) {
    const CommandSpec& spec = *path.back();
    std::string out;
    if (!spec.about.empty()) out += std::string(spec.about) + "\n\n";
    out += "Usage: " + usage_line(path) + "\n";

    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& sub : spec.subcommands) commands.emplace_back(sub.name, sub.about);
    // `help` has no entry in the grammar; it is listed under the same condition on which parse
    // accepts it, that the command has subcommands.
    if (!spec.subcommands.empty()) commands.emplace_back("help", help_subcommand_about);
    append_section(out, "Commands", commands);

    std::vector<std::pair<std::string, std::string>> arguments;
    for (const auto& p : spec.positionals) arguments.emplace_back("[" + std::string(p.id) + "]...", p.help);
    append_section(out, "Arguments", arguments);
    if (&spec == &help_subcommand()) return out;

    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& o : spec.options) {
        std::string help(o.help);
        if (!o.possible_values.empty()) {
            help += " [possible values: ";
            for (size_t i = 0; i < o.possible_values.size(); ++i)
                help += (i ? ", " : "") + std::string(o.possible_values[i]);
            help += "]";
        }
        options.emplace_back(option_label(o), help);
    }
    // These two are not grammar options either: parse_long and parse_short answer them when no
    // option of the command matches.
    options.emplace_back("-h, --help", "Print help information");
    if (spec.has_version_flag) options.emplace_back("-V, --version", "Print version information");
    append_section(out, "Options", options);
    return out;
}

ParseOutcome help_outcome(const std::vector<const CommandSpec*>& path) {
    return ParseOutcome{ParseOutcome::Kind::help, {}, render_help(path), 0};
}

ParseOutcome version_outcome() {
    return ParseOutcome{ParseOutcome::Kind::version,
                        {},
                        std::string(program_name) + " " + std::string(program_version) + "\n",
                        0};
}

// A command-line error, with the usage of the command whose words were read.
// The words quoted in `message` are already escaped (quoted()).
ParseOutcome error_outcome(const std::vector<const CommandSpec*>& path, const std::string& message) {
    std::string text =
        "error: " + message + "\n\nUsage: " + usage_line(path) + "\n\nFor more information, try '--help'.\n";
    return ParseOutcome{ParseOutcome::Kind::error, {}, text, 2};
}

const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
    for (const auto& sub : spec.subcommands)
        if (sub.name == name) return &sub;
    return nullptr;
}

// A word where only a subcommand of `spec` may stand, with a tip when it
// looks like a misspelt one.
ChainedError unrecognized_subcommand(const CommandSpec& spec, std::string_view word) {
    std::vector<std::string_view> names;
    for (const auto& sub : spec.subcommands) names.push_back(sub.name);
    // Added by hand since the parser accepts it too: "hlep" is one swap away and gets the tip.
    names.push_back("help");
    std::string message = "unrecognized subcommand " + quoted(word);
    // The suggestion needs no escaping, because it is a name from the list above and not text the
    // user typed.
    if (auto near = near_name(word, names))
        message += "\n\n  tip: a similar subcommand exists: '" + std::string(*near) + "'";
    return ChainedError(message);
}

// Holds nothing but the words; the position is passed along as an index and the results go into
// the caller's `path` and Parsed records.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& words) : words_(words) {}

    // Reads the words from `i` on into `cmd`, the command at the end of
    // `path`, and into its subcommand. `path` grows with every subcommand
    // entered, so that an error shows the usage of the command being read.
    Result<Answer> parse(std::vector<const CommandSpec*>& path, Parsed& cmd, size_t i) {
        const CommandSpec& spec = *path.back();
        cmd.spec = &spec;
        // These three belong to one command: a subcommand is read by a new call, which starts with
        // all of them false.
        bool after_double_dash = false;
        bool trailing = false;
        bool previous_was_positional = false;

        while (i < words_.size()) {
            const std::string& word = words_[i];
            // From here on nothing is interpreted: after "--", a word such as "-x" or "help" is
            // stored as a positional, and so is a second "--".
            if (after_double_dash || trailing) {
                TOVIK_TRY(add_positional(cmd, word));
                ++i;
                continue;
            }
            if (word == "--") {
                after_double_dash = true;
                previous_was_positional = false;
                ++i;
                continue;
            }
            // The size tests let a lone "-" through as an ordinary word. "--" itself was handled
            // above, so a long option has at least one character after the dashes.
            const bool is_long = word.size() > 2 && word.starts_with("--");
            if (is_long || (word.size() > 1 && word[0] == '-')) {
                auto step = is_long ? parse_long(path, cmd, i) : parse_short(path, cmd, i);
                if (!step) return step.error();
                if (step->answer) return std::move(step->answer);
                i = step->next;
                previous_was_positional = false;
                continue;
            }
            // Directly after a positional, a word is not tried as a subcommand: in "src dock" both
            // words are positionals, while "dock" first enters the command. An option in between
            // clears the mark, so a subcommand may follow again.
            if (!previous_was_positional && !spec.subcommands.empty()) {
                if (word == "help") return help_for(path, i + 1);
                if (const CommandSpec* sub = find_subcommand(spec, word)) {
                    // Reading never returns to this command once its subcommand is entered, so its
                    // required options must all have come before the subcommand's name.
                    TOVIK_TRY(check_required(cmd));
                    // Extended before the recursive call, which takes its spec from the end of
                    // `path`.
                    path.push_back(sub);
                    cmd.sub = std::make_unique<Parsed>();
                    return parse(path, *cmd.sub, i + 1);
                }
            }
            // Such a command takes no free words, so the word can only be a wrong subcommand name.
            // A command with neither positionals nor subcommands goes on to add_positional, which
            // reports an unexpected argument.
            if (spec.positionals.empty() && !spec.subcommands.empty())
                return unrecognized_subcommand(spec, word);
            TOVIK_TRY(add_positional(cmd, word));
            previous_was_positional = true;
            // front() has an element here, since add_positional has already returned an error for
            // a command without positionals. The first value itself was read normally; only the
            // words after it are taken unchanged.
            if (spec.positionals.front().trailing) trailing = true;
            ++i;
        }
        TOVIK_TRY(check_required(cmd));
        // An empty answer means that the words were read to the end and the command is to be run.
        return Answer();
    }

private:
    static Status add_positional(Parsed& cmd, const std::string& word) {
        if (cmd.spec->positionals.empty())
            return ChainedError("unexpected argument " + quoted(word) + " found");
        cmd.positionals.push_back(word);
        return success();
    }

    // The repeat is checked first, so a second use is reported as such even if its value is also
    // invalid. An empty value, as from "--name=", is stored when the option lists no possible
    // values.
    static Status set_value(Parsed& cmd, const OptionSpec& option, const std::string& value) {
        if (cmd.values.count(option.id))
            return ChainedError("the argument '" + display(option) + "' cannot be used multiple times");
        if (!option.possible_values.empty() &&
            std::find(option.possible_values.begin(), option.possible_values.end(), value) ==
                option.possible_values.end()) {
            std::string allowed;
            for (size_t k = 0; k < option.possible_values.size(); ++k)
                allowed += (k ? ", " : "") + std::string(option.possible_values[k]);
            return ChainedError("invalid value " + quoted(value) + " for '" + display(option) +
                                "'\n  [possible values: " + allowed + "]");
        }
        cmd.values[option.id] = value;
        return success();
    }

    static Status set_flag(Parsed& cmd, const OptionSpec& option) {
        // insert() reports false in `second` when the id is already there, so a flag given twice
        // is an error, whether in two words or as a doubled letter in one.
        if (!cmd.flags.insert(option.id).second)
            return ChainedError("the argument '" + display(option) + "' cannot be used multiple times");
        return success();
    }

    static std::string display(const OptionSpec& option) {
        std::string text = "--" + std::string(option.long_name);
        if (option.takes_value) text += " <" + std::string(option.id) + ">";
        return text;
    }

    // The word after an option that takes a value; a missing value is an error.
    Result<std::string> next_value(const OptionSpec& option, size_t i) const {
        // A word starting with a dash is taken for an option, not for the value, so "--name -x"
        // fails while "--name=-x" passes "-x". A lone "-" is accepted as a value.
        if (i >= words_.size() || (words_[i].size() > 1 && words_[i][0] == '-'))
            return ChainedError("a value is required for '" + display(option) + "' but none was supplied");
        return words_[i];
    }

    // Reads one "--name", "--name=value" or "--name value" and returns the index after the words
    // it used: one, or two when the value is a word of its own.
    Result<Step> parse_long(const std::vector<const CommandSpec*>& path, Parsed& cmd, size_t i) const {
        const CommandSpec& spec = *path.back();
        std::string body = words_[i].substr(2);
        std::optional<std::string> inline_value;
        // Split at the first '=' only: "--name=a=b" gives the name "name" and the value "a=b". No
        // '=' leaves inline_value unset, which differs from an empty value.
        if (auto eq = body.find('='); eq != std::string::npos) {
            inline_value = body.substr(eq + 1);
            body.resize(eq);
        }
        const OptionSpec* option = nullptr;
        for (const auto& o : spec.options)
            if (o.long_name == body) option = &o;
        // The grammar's own options come first; the built-in names are tried only when none
        // matched. With a value attached, as in "--help=x", they count as unexpected arguments.
        if (option == nullptr) {
            if (body == "help" && !inline_value) return Step{0, help_outcome(path)};
            if (body == "version" && spec.has_version_flag && !inline_value)
                return Step{0, version_outcome()};
            return ChainedError("unexpected argument " + quoted("--" + body) + " found");
        }
        if (!option->takes_value) {
            if (inline_value)
                return ChainedError("unexpected value " + quoted(*inline_value) + " for '--" + body +
                                    "' found; no more were expected");
            TOVIK_TRY(set_flag(cmd, *option));
            return Step{i + 1, {}};
        }
        if (inline_value) {
            TOVIK_TRY(set_value(cmd, *option, *inline_value));
            return Step{i + 1, {}};
        }
        auto value = next_value(*option, i + 1);
        if (!value) return value.error();
        TOVIK_TRY(set_value(cmd, *option, *value));
        return Step{i + 2, {}};
    }

    // Reads a word of one-letter options from left to right. Flags may be joined, as in "-ab"; the
    // first letter that takes a value ends the loop, because the rest of the word, or else the
    // next word, is that value.
    Result<Step> parse_short(const std::vector<const CommandSpec*>& path, Parsed& cmd, size_t i) const {
        const CommandSpec& spec = *path.back();
        const std::string& word = words_[i];
        for (size_t j = 1; j < word.size(); ++j) {
            const char c = word[j];
            const OptionSpec* option = nullptr;
            for (const auto& o : spec.options)
                if (o.short_name == c) option = &o;
            if (option == nullptr) {
                // Help may stand behind flags in the same word: the flags before it are set, then
                // the answer ends the reading.
                if (c == 'h') return Step{0, help_outcome(path)};
                if (c == 'V' && spec.has_version_flag) return Step{0, version_outcome()};
                // A byte from 0x80 up belongs to a multi-byte UTF-8 character, so the rest of the
                // word is shown instead of a cut character. The cast matters where char is signed:
                // there 0xC3 would be -61 and pass for ASCII.
                std::string shown =
                    (static_cast<unsigned char>(c) < 0x80) ? std::string(1, c) : word.substr(j);
                return ChainedError("unexpected argument " + quoted("-" + shown) + " found");
            }
            if (!option->takes_value) {
                TOVIK_TRY(set_flag(cmd, *option));
                continue;
            }
            std::string rest = word.substr(j + 1);
            if (!rest.empty()) {
                // One '=' is dropped, so "-ofile" and "-o=file" both give "file", "-o==x" gives
                // "=x", and "-o=" gives an empty value without touching the next word.
                if (rest[0] == '=') rest.erase(0, 1);
                TOVIK_TRY(set_value(cmd, *option, rest));
                return Step{i + 1, {}};
            }
            auto value = next_value(*option, i + 1);
            if (!value) return value.error();
            TOVIK_TRY(set_value(cmd, *option, *value));
            return Step{i + 2, {}};
        }
        return Step{i + 1, {}};
    }

    // Collects all missing options into one message, a line for each. It looks only at `values`,
    // so `required` has an effect only on options that take a value.
    static Status check_required(const Parsed& cmd) {
        std::string missing;
        for (const auto& o : cmd.spec->options)
            if (o.required && !cmd.values.count(o.id)) missing += "\n  " + display(o);
        if (!missing.empty())
            return ChainedError("the following required arguments were not provided:" + missing);
        return success();
    }

    // `help NAME...`: the help of the named subcommand; `help help`, that of
    // `help` itself.
    Result<Answer> help_for(std::vector<const CommandSpec*>& path, size_t i) const {
        // Each name moves `path` one level down: "help dock start" ends at `start`. With no name
        // after it, the help is that of the command where `help` was typed, so "dock help"
        // describes `dock`.
        for (; i < words_.size(); ++i) {
            const std::string& word = words_[i];
            const CommandSpec& named = *path.back();
            if (named.subcommands.empty())
                return ChainedError("unexpected argument " + quoted(word) + " found");
            if (word == "help") {
                // The `help` spec has no subcommands, so a further word after "help help" is
                // refused by the check above.
                path.push_back(&help_subcommand());
                continue;
            }
            const CommandSpec* sub = find_subcommand(named, word);
            if (sub == nullptr) return unrecognized_subcommand(named, word);
            path.push_back(sub);
        }
        return Answer(help_outcome(path));
    }

    // A reference, not a copy: the vector must outlive the parser.
    const std::vector<std::string>& words_;
};

// Keeps an option that was not given (nullopt) apart from one given with an empty value.
std::optional<std::string> value_of(const Parsed& cmd, std::string_view id) {
    auto it = cmd.values.find(id);
    if (it == cmd.values.end()) return std::nullopt;
    return it->second;
}

ArtefactArgs artefact_args(const Parsed& cmd) {
    ArtefactArgs args;
    args.libc_implementation = value_of(cmd, "libc_implementation");
    args.version = value_of(cmd, "version");
    args.kvx_version = value_of(cmd, "kvx_version");
    // One path option for each row of the table. An id that the command's grammar does not define
    // simply yields nullopt, so the ids in the table and the grammar must agree.
    for (const auto& row : settings::artefact_kinds)
        args.given_path(row.kind) = value_of(cmd, row.path_option.id);
    return args;
}

// Chooses by the command's name, so a command added to the grammar needs a branch here to have its
// values passed on. The top command's positionals and debug flag are kept even when a subcommand
// follows.
Args to_args(const Parsed& top) {
    Args args;
    args.paths = top.positionals;
    args.debug = top.flags.count("debug") > 0;
    if (!top.sub) return args;
    const Parsed& sub = *top.sub;
    if (sub.spec->name == "launch") {
        LaunchArgs launch;
        launch.cache_path = value_of(sub, "cache_path");
        launch.machine_readable_progress = sub.flags.count("machine_readable_progress") > 0;
        // Any subcommand of `launch` is taken as the workspace, without a look at its name; the
        // ones of `dock` are told apart below.
        if (sub.sub) launch.workspace = WorkspaceArgs{artefact_args(*sub.sub), sub.sub->positionals};
        args.launch = std::move(launch);
    } else if (sub.spec->name == "dock") {
        DockArgs dock;
        dock.cache_path = value_of(sub, "cache_path");
        // `dock` without a subcommand leaves both start and stop unset.
        if (sub.sub && sub.sub->spec->name == "start") {
            dock.start =
                DockStartArgs{artefact_args(*sub.sub), sub.sub->flags.count("machine_readable_progress") > 0,
                              value_of(*sub.sub, "request_file")};
        } else if (sub.sub && sub.sub->spec->name == "stop") {
            // Dereferenced without a test, so this relies on the grammar marking ship_id as
            // required: check_required then ends the parse before this point when it is missing.
            dock.stop = DockStopArgs{*value_of(*sub.sub, "ship_id")};
        }
        args.dock = std::move(dock);
    } else if (sub.spec->name == "license") {
        args.license = true;
    }
    return args;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& words) {
    std::vector<const CommandSpec*> path = {&grammar()};
    Parsed top;
    auto answer = Parser(words).parse(path, top, 0);
    // By now `path` ends at the command where reading stopped, so an error inside "dock start"
    // shows the usage of `dock start`, not of the top command.
    if (!answer) return error_outcome(path, answer.error().message());
    // Two layers: the Result tells failure from success, and the optional inside it holds the help
    // or version text, if one was asked for.
    if (*answer) return std::move(**answer);
    // The defaults already say run with exit code 0; only the arguments are left to fill in.
    ParseOutcome outcome;
    outcome.args = to_args(top);
    return outcome;
}

}  // namespace tovik::cli
