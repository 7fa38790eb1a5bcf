#include "cli/parser.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace tovik::cli {
namespace {

constexpr std::string_view help_subcommand_about =
    "Print this message or the help of the given subcommand(s)";

struct Parsed {
    const CommandSpec* spec = nullptr;
    std::map<std::string_view, std::string> values;
    std::set<std::string_view> flags;
    std::vector<std::string> positionals;
    std::unique_ptr<Parsed> sub;
};

// Ends parsing early: help, version, or an error.
struct Stop {
    ParseOutcome outcome;
};

std::string usage_line(const std::vector<const CommandSpec*>& path) {
    const CommandSpec& spec = *path.back();
    std::string usage = "tovik";
    for (size_t i = 1; i < path.size(); ++i) usage += " " + std::string(path[i]->name);
    usage += " [OPTIONS]";  // -h/--help at least
    for (const auto& o : spec.options)
        if (o.required) usage += " --" + std::string(o.long_name) + " <" + std::string(o.id) + ">";
    for (const auto& p : spec.positionals) usage += " [" + std::string(p.id) + "]...";
    if (!spec.subcommands.empty()) usage += " [COMMAND]";
    return usage;
}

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
    if (!spec.subcommands.empty()) commands.emplace_back("help", help_subcommand_about);
    append_section(out, "Commands", commands);

    std::vector<std::pair<std::string, std::string>> arguments;
    for (const auto& p : spec.positionals) arguments.emplace_back("[" + std::string(p.id) + "]...", p.help);
    append_section(out, "Arguments", arguments);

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
    options.emplace_back("-h, --help", "Print help information");
    if (spec.has_version_flag) options.emplace_back("-V, --version", "Print version information");
    append_section(out, "Options", options);
    return out;
}

Stop help_stop(const std::vector<const CommandSpec*>& path) {
    return Stop{ParseOutcome{ParseOutcome::Kind::help, {}, render_help(path), 0}};
}

Stop error_stop(const std::vector<const CommandSpec*>& path, const std::string& message) {
    std::string text =
        "error: " + message + "\n\nUsage: " + usage_line(path) + "\n\nFor more information, try '--help'.\n";
    return Stop{ParseOutcome{ParseOutcome::Kind::error, {}, text, 2}};
}

const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
    for (const auto& sub : spec.subcommands)
        if (sub.name == name) return &sub;
    return nullptr;
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& words) : words_(words) {}

    std::unique_ptr<Parsed> parse(std::vector<const CommandSpec*> path, size_t i) {
        const CommandSpec& spec = *path.back();
        auto cmd = std::make_unique<Parsed>();
        cmd->spec = &spec;
        bool after_double_dash = false;
        bool trailing = false;
        bool previous_was_positional = false;

        while (i < words_.size()) {
            const std::string& word = words_[i];
            if (after_double_dash || trailing) {
                add_positional(path, *cmd, word);
                ++i;
                continue;
            }
            if (word == "--") {
                after_double_dash = true;
                previous_was_positional = false;
                ++i;
                continue;
            }
            if (word.size() > 2 && word.starts_with("--")) {
                i = parse_long(path, *cmd, i);
                previous_was_positional = false;
                continue;
            }
            if (word.size() > 1 && word[0] == '-') {
                i = parse_short(path, *cmd, i);
                previous_was_positional = false;
                continue;
            }
            if (!previous_was_positional && !spec.subcommands.empty()) {
                if (word == "help") throw help_for(path, i + 1);
                if (const CommandSpec* sub = find_subcommand(spec, word)) {
                    check_required(path, *cmd);
                    auto sub_path = path;
                    sub_path.push_back(sub);
                    cmd->sub = parse(sub_path, i + 1);
                    return cmd;
                }
            }
            add_positional(path, *cmd, word);
            previous_was_positional = true;
            if (spec.positionals.front().trailing) trailing = true;
            ++i;
        }
        check_required(path, *cmd);
        return cmd;
    }

private:
    void add_positional(const std::vector<const CommandSpec*>& path, Parsed& cmd, const std::string& word) {
        if (cmd.spec->positionals.empty()) throw error_stop(path, "unexpected argument '" + word + "' found");
        cmd.positionals.push_back(word);
    }

    void set_value(const std::vector<const CommandSpec*>& path, Parsed& cmd, const OptionSpec& option,
                   const std::string& value) {
        if (cmd.values.count(option.id))
            throw error_stop(path, "the argument '" + display(option) + "' cannot be used multiple times");
        if (!option.possible_values.empty() &&
            std::find(option.possible_values.begin(), option.possible_values.end(), value) ==
                option.possible_values.end()) {
            std::string allowed;
            for (size_t k = 0; k < option.possible_values.size(); ++k)
                allowed += (k ? ", " : "") + std::string(option.possible_values[k]);
            throw error_stop(path, "invalid value '" + value + "' for '" + display(option) +
                                       "'\n  [possible values: " + allowed + "]");
        }
        cmd.values[option.id] = value;
    }

    void set_flag(const std::vector<const CommandSpec*>& path, Parsed& cmd, const OptionSpec& option) {
        if (!cmd.flags.insert(option.id).second)
            throw error_stop(path, "the argument '" + display(option) + "' cannot be used multiple times");
    }

    static std::string display(const OptionSpec& option) {
        std::string text = "--" + std::string(option.long_name);
        if (option.takes_value) text += " <" + std::string(option.id) + ">";
        return text;
    }

    // The word after an option that takes a value; a missing value is an error.
    const std::string& next_value(const std::vector<const CommandSpec*>& path, const OptionSpec& option,
                                  size_t i) {
        if (i >= words_.size() || (words_[i].size() > 1 && words_[i][0] == '-'))
            throw error_stop(path, "a value is required for '" + display(option) + "' but none was supplied");
        return words_[i];
    }

    size_t parse_long(const std::vector<const CommandSpec*>& path, Parsed& cmd, size_t i) {
        const CommandSpec& spec = *path.back();
        std::string body = words_[i].substr(2);
        std::optional<std::string> inline_value;
        if (auto eq = body.find('='); eq != std::string::npos) {
            inline_value = body.substr(eq + 1);
            body.resize(eq);
        }
        const OptionSpec* option = nullptr;
        for (const auto& o : spec.options)
            if (o.long_name == body) option = &o;
        if (option == nullptr) {
            if (body == "help" && !inline_value) throw help_stop(path);
            if (body == "version" && spec.has_version_flag && !inline_value) throw version_stop();
            throw error_stop(path, "unexpected argument '--" + body + "' found");
        }
        if (!option->takes_value) {
            if (inline_value)
                throw error_stop(path, "unexpected value '" + *inline_value + "' for '--" + body +
                                           "' found; no more were expected");
            set_flag(path, cmd, *option);
            return i + 1;
        }
        if (inline_value) {
            set_value(path, cmd, *option, *inline_value);
            return i + 1;
        }
        set_value(path, cmd, *option, next_value(path, *option, i + 1));
        return i + 2;
    }

    size_t parse_short(const std::vector<const CommandSpec*>& path, Parsed& cmd, size_t i) {
        const CommandSpec& spec = *path.back();
        const std::string& word = words_[i];
        for (size_t j = 1; j < word.size(); ++j) {
            const char c = word[j];
            const OptionSpec* option = nullptr;
            for (const auto& o : spec.options)
                if (o.short_name == c) option = &o;
            if (option == nullptr) {
                if (c == 'h') throw help_stop(path);
                if (c == 'V' && spec.has_version_flag) throw version_stop();
                std::string shown =
                    (static_cast<unsigned char>(c) < 0x80) ? std::string(1, c) : word.substr(j);
                throw error_stop(path, "unexpected argument '-" + shown + "' found");
            }
            if (!option->takes_value) {
                set_flag(path, cmd, *option);
                continue;
            }
            std::string rest = word.substr(j + 1);
            if (!rest.empty()) {
                if (rest[0] == '=') rest.erase(0, 1);
                set_value(path, cmd, *option, rest);
                return i + 1;
            }
            set_value(path, cmd, *option, next_value(path, *option, i + 1));
            return i + 2;
        }
        return i + 1;
    }

    void check_required(const std::vector<const CommandSpec*>& path, const Parsed& cmd) {
        std::string missing;
        for (const auto& o : cmd.spec->options)
            if (o.required && !cmd.values.count(o.id)) missing += "\n  " + display(o);
        if (!missing.empty())
            throw error_stop(path, "the following required arguments were not provided:" + missing);
    }

    // `help NAME...`: the help of the named subcommand.
    Stop help_for(std::vector<const CommandSpec*> path, size_t i) {
        for (; i < words_.size(); ++i) {
            const CommandSpec* sub = find_subcommand(*path.back(), words_[i]);
            if (sub == nullptr) throw error_stop(path, "unrecognized subcommand '" + words_[i] + "'");
            path.push_back(sub);
        }
        return help_stop(path);
    }

    static Stop version_stop() {
        return Stop{ParseOutcome{ParseOutcome::Kind::version,
                                 {},
                                 std::string(program_name) + " " + std::string(program_version) + "\n",
                                 0}};
    }

    const std::vector<std::string>& words_;
};

std::optional<std::string> value_of(const Parsed& cmd, std::string_view id) {
    auto it = cmd.values.find(id);
    if (it == cmd.values.end()) return std::nullopt;
    return it->second;
}

ArtefactArgs artefact_args(const Parsed& cmd) {
    return ArtefactArgs{value_of(cmd, "libc_implementation"), value_of(cmd, "version"),
                        value_of(cmd, "kvx_version"),         value_of(cmd, "fsd_path"),
                        value_of(cmd, "workspace_path"),      value_of(cmd, "kvx_path")};
}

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
        if (sub.sub) launch.workspace = WorkspaceArgs{artefact_args(*sub.sub), sub.sub->positionals};
        args.launch = std::move(launch);
    } else if (sub.spec->name == "dock") {
        DockArgs dock;
        dock.cache_path = value_of(sub, "cache_path");
        if (sub.sub && sub.sub->spec->name == "start") {
            dock.start =
                DockStartArgs{artefact_args(*sub.sub), sub.sub->flags.count("machine_readable_progress") > 0,
                              value_of(*sub.sub, "request_file")};
        } else if (sub.sub && sub.sub->spec->name == "stop") {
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
    try {
        Parser parser(words);
        auto top = parser.parse({&grammar()}, 0);
        ParseOutcome outcome;
        outcome.args = to_args(*top);
        return outcome;
    } catch (Stop& stop) {
        return std::move(stop.outcome);
    }
}

}  // namespace tovik::cli
