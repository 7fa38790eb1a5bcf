#!/usr/bin/env bash
# Builds the Windows dependencies and product (scripts/build-windows.sh) and
# runs the whole test suite, unit and end-to-end, under Wine with a fresh
# Wine prefix in a temporary folder. Prints ctest's summary; the exit
# status is ctest's.
#
# Usage: scripts/test-windows.sh [extra ctest arguments]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TOVIK_WINDOWS_BUILD:-$ROOT/build-windows}
WINE=${TOVIK_WINE:-/usr/lib/wine/wine64}
export TOVIK_WINDOWS_BUILD=$BUILD

# Tests that cannot run under Wine, by ctest name (regular expressions),
# each with its reason. Everything else runs. (Tests of rules that exist
# only on POSIX hosts skip themselves on Windows and say why.)
EXCLUDED=(
  "^Progress\\.BarsAreDrawnInATerminal$  needs a POSIX pseudo-terminal (script); a Windows console cannot be driven that way under Wine"
  "^Progress\\.BarsAndLogLinesShareANarrowTerminal$  needs a POSIX pseudo-terminal (as above)"
  "^Progress\\.ADumbTerminalGetsPlainLines$  needs a POSIX pseudo-terminal (as above)"
  "^ArtefactFetch\\.CachePathThroughASymbolicLink$  Wine makes no symbolic links (the test skips itself where links cannot be made)"
  "^OpenPaths\\.LauncherReachedThroughASymbolicLinkUsesItsRealInstallation$  Wine makes no symbolic links (as above)"
  "^OpenPaths\\.HandsThePathsToARunningInstance$  Wine lists every socket as owned by process 0 (its server holds the sockets), so the launcher rightly hands nothing to the editor's socket"
  "^OpenPaths\\.TwoUsableInstancesReceiveOneMessageInTotal$  listener owners (as above)"
  "^OpenPaths\\.InstallationUnderANonAsciiPath$  listener owners (as above)"
  "^OpenPaths\\.SameInstallationInAnotherSpellingIsReused$  listener owners (as above)"
  "^OpenPathsStranger\\.AnotherProcessAtTheEditorsPortGetsNothing$  listener owners (as above)"
  "^DockStart\\.(LaunchesIntoARunningDockAndPrintsTheWorkspaceAddress|StartsAWorkspaceServerInTheBackgroundWhenNoDockAnswers|TheBackgroundServerLeavesTheCallersJobWhereTheJobAllowsIt|ASettingsErrorStartsNothing|TheDockIsUpOnlyWhenShipsAnswersBelow400|RetriesTheLaunchAndTheAddressQuerySixTimesEach|DockAnswersAreCheckedStrictly|RunsStartedTogetherShareOneBackgroundServer|AServerThatEndsBeforeItsDockAnswersFailsEveryWaitingRun|ADockThatAnswersNeedsNoStartLock|BackgroundServerOutlivesItsTerminal)$  every dock request first checks that the socket at the other end is our user's; Wine names process 0 as its owner, whose user cannot be told, so nothing is sent and these runs, which need a dock to answer, fail (socket owners, as above); the dock tests that need no answer run"
  "^DockStop\\.(PostsToTheEncodedShipWithTheToken|NeedsNoCaFile|GivesUpAfterThreeRefusals)$  dock requests (socket owners, as above)"
  "^DockLoopback\\.  dock requests (socket owners, as above)"
  "^TrustCheck\\.AnAccessListThatLetsOthersDeleteOrRenameIsNamed$  the access lists this table sets do not read back as set under Wine (its DELETE and FILE_DELETE_CHILD entries are not seen, and a right to add folders alone reads as a right to write): the rights themselves are shown by reading the code"
  "^(WslFromWindows\\.StartedInAWslFolderLaunchesTheSupervisorShip|ArtefactPrune\\.VersionsOfARunningServerAreNeverRemoved|RemoteText\\.TheDocksAnswerStaysOnTheErrorLine)$  they talk to a dock (socket owners, as above)"
  "^Progress\\.AWaitShowsInTheBarWhileItLasts$  needs a POSIX pseudo-terminal (as above)"
  "^RemoteText\\.ArchiveNamesInTheUnpackingLibrarysMessages$  on Windows the unpacking library fails the hard link while making it, before the message that quotes the entry's names; the escaping itself is the same code"
)

# What Wine cannot show, and how the suite meets it instead:
#  - Closing a Windows console window, or Ctrl+C in it: Wine has no console
#    window of its own to close. A console program under Wine meets the end
#    of its terminal as a Unix hang-up instead, so
#    DockStart.BackgroundServerOutlivesItsTerminal runs `dock start` in a
#    pseudo-terminal session (script) that then ends. That run also needs
#    its dock to answer, which the socket-owner check keeps from happening
#    under Wine, so it is listed above.
#  - Drive aliases made with DefineDosDevice (subst) are accepted but never
#    resolve, so the drive-alias spelling of an installation goes through
#    Wine's Z: drive (the host's root, which holds the prefix's C:).
#  - Wine enforces no 260-character limit on plain paths, so the long-path
#    tests show the launcher's own handling (extended-length opens, final
#    names beyond 260) but not the system limit that the manifest lifts.
#  - A \\wsl$ share is a folder of the prefix (dosdevices/unc/wsl$/NAME);
#    the WSL test makes one there and starts the launcher from it with cmd.
#  - Links in the cache: Wine makes no symbolic link or junction itself, so
#    the tests make host symbolic links (support/links.cpp runs the host's
#    ln). Wine shows a host link to a directory as a reparse point, which is
#    what the launcher's walks and removals go by (they never enter it, and
#    its target survives), but it cannot remove such a link: its removal
#    acts on the target, which is not empty. There the tests check that the
#    target survives and that the removal gives up with one line; that the
#    link itself goes is shown on Linux. A host link to a file looks like
#    the file itself under Wine, and removing it removes the file it leads
#    to, so the file-link cases run on Linux only.
#  - A folder swapped for a junction while a tree is removed: Wine makes no
#    junction, and it opens what a host link leads to even when asked for
#    the link itself, so the handle a removal opens on a folder shows a
#    plain folder there. The removal enters a folder only when the listing
#    and that handle both show one: under Wine the listing keeps host links
#    out (FileServices.*, Prune.*); the handle's own check, which catches a
#    swap after the listing on Windows, is shown by reading the code only.
#  - Socket owners: the table of TCP connections names process 0 as the
#    owner of every socket (Wine's server, not the program, holds it). The
#    launcher hands an open request only when the socket at the other end
#    of its connection is the editor process's, so under Wine it starts a
#    new editor instead, and the hand-off tests are listed above. Under Wine
#    the row lookup is shown only as far as addresses and ports go (the row
#    whose pairs mirror the connection's is found, its owner is process 0);
#    the rule picking that row runs in LoopbackPeers.*, and the owner check
#    itself on Linux. The decoding of the owner column was read against
#    the system's documentation, not seen working.
#  - Names Windows treats specially ("dot.", "sp ", "aux.txt", "CON") are
#    kept as written by Wine's file system as by NTFS through "\\?\" paths,
#    so FileServices.* and Prune.* make, list and remove them for real.
#  - A console exists under Wine only in a terminal, so
#    Console.LeftAsTheCallerHadIt runs one cmd session in a pseudo-terminal
#    (script) and compares the console before and after the launcher.
#  - A handle list that the system refuses to set up cannot be provoked
#    (the calls take any handle values); that start failing instead of
#    inheriting every handle is shown by reading the code only.
#  - Owners and access lists of the cache: Wine makes them up from the
#    host's owner and mode, unless a program set an access list (Wine then
#    keeps it and turns it into mode bits). Files of the host user belong to
#    the signed-in user; another host user's are owned by ANONYMOUS LOGON
#    (S-1-5-7), which the check refuses as another user's; the others' mode
#    bits become an Everyone entry; the group bits and the sticky bit are not
#    shown (a sticky world-writable folder reads as Everyone may write it,
#    and is refused, as Windows has no such folder). TrustCheck.* sets an
#    access list that lets Everyone write and shows it named, for a folder
#    and a file, and through the opened file's handle. Under Wine a program
#    cannot give a file to another Windows user, nor make the folders at a
#    drive's root that every signed-in user may make on Windows, so the
#    owner rule is shown on Linux (CacheTrust.*, with another uid) and for
#    Windows by reading the code (owner SID against the user, SYSTEM and
#    Administrators).

T0=$(date +%s)
"$ROOT/scripts/build-windows.sh"
T1=$(date +%s)

TOVIK_WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tovik-wine.XXXXXX")
export TOVIK_WINEPREFIX WINEDEBUG=-all
cleanup() {
    WINEPREFIX="$TOVIK_WINEPREFIX" "$(dirname "$WINE")/wineserver" -k 2>/dev/null || true
    rm -rf "$TOVIK_WINEPREFIX"
}
trap cleanup EXIT
"$WINE" --version
# Set the prefix up before tests run in parallel, and keep its server
# running: each test is its own Wine process, and a server that stops when
# the last one ends makes the next start slow.
WINEPREFIX="$TOVIK_WINEPREFIX" "$(dirname "$WINE")/wineserver" -p
"$BUILD/wine-run" cmd /c exit 0 >/dev/null 2>&1 || true

args=(--test-dir "$BUILD" --output-on-failure -j "${JOBS:-$(nproc)}")
if [ ${#EXCLUDED[@]} -gt 0 ]; then
    pattern=$(printf '%s|' "${EXCLUDED[@]%%  *}")
    args+=(-E "${pattern%|}")
    echo "[test-windows] excluded under Wine:" >&2
    printf '  %s\n' "${EXCLUDED[@]}" >&2
fi
set +e
ctest "${args[@]}" "$@"
status=$?
set -e
T2=$(date +%s)
echo "[test-windows] build $((T1 - T0)) s, tests $((T2 - T1)) s" >&2
exit $status
