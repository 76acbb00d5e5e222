// The fixed help texts of the command line: the root help and one help per
// command group. Each printer writes its whole text to the stream it is
// given and ignores write errors; the caller picks the stream and the exit
// status (standard output with 0 when asked for, standard error with 2 after
// an unknown word).
#pragma once

#include <ostream>

namespace strovia::cli {

void printRootHelp(std::ostream& out);
void printIndexHelp(std::ostream& out);
void printSourcesHelp(std::ostream& out);
void printSyncHelp(std::ostream& out);
void printRedactionsHelp(std::ostream& out);
void printShareHelp(std::ostream& out);
void printMCPHelp(std::ostream& out);
void printAuditHelp(std::ostream& out);
void printDaemonHelp(std::ostream& out);
void printDaemonServiceHelp(std::ostream& out);

}  // namespace strovia::cli
