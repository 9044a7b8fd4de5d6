// text.h - envctl's text in and out: name=value input files, the checks
// that keep print's output importable as it stands, and standard output.
#pragma once

#include <string>
#include <vector>

namespace envctl {

// Reads a whole input file ("-": standard input), at most 1 MiB.
int read_input(const std::string &path, std::string *out);

// The assignments of an input file, one a line: empty lines and lines
// starting with "#" are skipped; a CRLF line end counts as a line end.
int parse_assignments(const std::string &path, const std::string &content, std::vector<std::string> *lines);

// One assignment (`label` names it in a message): a name that is not empty
// and does not start with "#", "=", a value that does not end in CR; no
// newline.  Anything else would not read back from print as it was set.
int check_assignment(const std::string &label, const std::string &text);

// A variable name given on the command line (get, delete).
int check_name(const std::string &name);

// Writes all of `s` to standard output.
int write_stdout(const std::string &s);

}  // namespace envctl
