"""How the Python scripts answer their command line, as the programs do:
`--help` prints the usage on standard output and exits 0; a command line
that cannot be parsed exits 2 with one "error: ..." line (an unknown option
named before anything missing) and where the usage is."""
import argparse
import sys


class UsageParser(argparse.ArgumentParser):
    def error(self, message):
        known = self._option_string_actions
        for arg in sys.argv[1:]:
            if arg == "--":
                break
            name = arg.split("=", 1)[0]
            if arg.startswith("-") and len(arg) > 1 and not _is_number(arg) and name not in known:
                message = f"unknown option {arg}"
                break
        self.exit(2, f"error: {message}\nRun `{self.prog} --help` for usage.\n")


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True
