// velpkknw-check [PATH-TO-WRAPPER]: tells whether the wrapper, the token module and the PIN dialog
// module work together here, and what to do where they do not. Exit status 0 when the set-up works, 1
// when a problem line was printed, 2 for a wrong command line.
#include <stdio.h>
#include <string.h>

#include <string>

#include "checker/checks.h"
#include "checker/system.h"

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
    printf("velpkknw-check " VELPKKNW_VERSION "\n");
    return 0;
  }
  // Any other option is a mistake, not a file name: a wrapper's path never starts with "-" here.
  if (argc == 2 && argv[1][0] == '-' && strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0) {
    fprintf(stderr, "velpkknw-check: unknown option %s (try --help)\n", argv[1]);
    return 2;
  }
  if (argc > 2 || (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))) {
    fprintf(argc > 2 ? stderr : stdout,
            "usage: velpkknw-check [PATH-TO-WRAPPER]\n"
            "       velpkknw-check --version | --help\n"
            "Checks the wrapper (default: the velpkknw%s beside this program), its token module and its PIN\n"
            "dialog module, and prints one line per check, \"ok:\" or \"problem:\". It never asks for a PIN,\n"
            "never logs in and changes nothing. Exit status 0 when the set-up works, 1 after a problem.\n",
            ModuleSuffix());
    return argc > 2 ? 2 : 0;
  }
  std::string wrapper =
    argc == 2 ? std::string(argv[1]) : JoinPath(DirectoryOf(ProgramFile()), std::string("velpkknw") + ModuleSuffix());
  Report report(stdout);
  report.Note("velpkknw-check " VELPKKNW_VERSION ": " + AbsolutePath(wrapper));
  CheckSetUp(wrapper, report);
  if (report.problems() == 0) {
    report.Note("the set-up works");
    return 0;
  }
  report.Note(std::to_string(report.problems()) + (report.problems() == 1 ? " problem" : " problems") + " found");
  return 1;
}
