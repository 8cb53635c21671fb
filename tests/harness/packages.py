"""The Debian packages the booted test installs, built from the tree as Debian
builds them: the tracked files copied into a scratch folder, and
dpkg-buildpackage there, without the test suite (the tests run elsewhere).
The upgrade is the same tree with one more changelog entry, a higher version."""

import os
import shutil
import subprocess

BUILD_SECONDS = 900


class PackageError(AssertionError):
    """A package could not be built or read."""


def tracked_files(source):
    """The files git tracks in the tree, as they stand in it now."""
    done = subprocess.run(["git", "-c", f"safe.directory={source}", "-C", source, "ls-files", "-z"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, timeout=60)
    if done.returncode != 0:
        raise PackageError(f"git ls-files in {source} failed (set MUD_BATTLE_DEB to a built "
                           f"package instead): {done.stderr.decode(errors='replace')}")
    return [name for name in done.stdout.decode().split("\0") if name]


def copy_tree(source, into):
    """A copy of the tracked files; a file deleted but not yet committed is
    left out, as it would be from a commit."""
    for name in tracked_files(source):
        origin = os.path.join(source, name)
        if not os.path.lexists(origin):
            continue
        target = os.path.join(into, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)


def changelog_field(tree, field):
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(tree, "debian/changelog"),
                           "-S", field], stdout=subprocess.PIPE, check=True, text=True,
                          timeout=60).stdout.strip()


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], stdout=subprocess.PIPE, check=True,
                          text=True, timeout=60).stdout.strip()


def prepend_changelog_entry(tree, version):
    """One more entry at the top of debian/changelog, by the same maintainer
    on the same date (no clock is read), for `version`."""
    path = os.path.join(tree, "debian/changelog")
    maintainer = changelog_field(tree, "Maintainer")
    date = changelog_field(tree, "Date")
    with open(path, encoding="utf-8") as changelog:
        earlier = changelog.read()
    with open(path, "w", encoding="utf-8") as changelog:
        changelog.write(f"mud-battle ({version}) unstable; urgency=medium\n\n"
                        "  * The same tree again at a higher version: the booted test's upgrade.\n\n"
                        f" -- {maintainer}  {date}\n\n{earlier}")


class Build:
    """dpkg-buildpackage -us -uc -b in a copy of the tree under `scratch`,
    started by start() and waited for by result(), so that two builds and
    the making of the root can run at once."""

    def __init__(self, source, scratch, label, version=None, jobs=2):
        self.folder = os.path.join(scratch, f"build-{label}")
        self.tree = os.path.join(self.folder, "mud-battle")
        self.source = source
        self.version = version
        self.jobs = jobs
        self.log_path = os.path.join(scratch, f"build-{label}.log")
        self.process = None

    def start(self):
        os.makedirs(self.tree)
        copy_tree(self.source, self.tree)
        if self.version is not None:
            prepend_changelog_entry(self.tree, self.version)
        else:
            self.version = changelog_field(self.tree, "Version")
        environment = dict(os.environ)
        # Without the test suite: the nocheck option skips running it and the
        # profile of the same name drops its build dependencies.
        environment["DEB_BUILD_OPTIONS"] = f"nocheck parallel={self.jobs}"
        environment["DEB_BUILD_PROFILES"] = "nocheck"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(  # pylint: disable=consider-using-with
                ["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=self.tree, env=environment,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        return self

    def result(self):
        """The built .deb; the build's log if it failed."""
        try:
            status = self.process.wait(timeout=BUILD_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = "killed"
        if status != 0:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                raise PackageError(f"dpkg-buildpackage of {self.version} failed ({status}):\n"
                                   + log.read()[-4000:])
        architecture = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                                      check=True, text=True, timeout=60).stdout.strip()
        # File names leave out the epoch.
        file_version = self.version.split(":", 1)[-1]
        deb = os.path.join(self.folder, f"mud-battle_{file_version}_{architecture}.deb")
        if not os.path.exists(deb):
            raise PackageError(f"dpkg-buildpackage made no {deb}")
        return deb

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, 9)
            self.process.wait()
