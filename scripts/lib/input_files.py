"""How the Python scripts read a file a user names, as the programs do
(core::check_openable): judged from its status with every link followed
before it is opened, so a named pipe (whose open would wait for a writer)
and a device such as /dev/zero (whose read would never end) are refused,
and read only up to a bound given before anything is allocated. Each
refusal is an InputError whose text is the one line, led by the name as
given."""
import os
import stat


class InputError(Exception):
    pass


def check_openable(path):
    """InputError unless `path`, every link followed, is a regular file."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        if os.path.islink(path):
            raise InputError(f"{path}: a link that cannot be resolved (No such file or directory)") from None
        raise InputError(f"{path}: [Errno 2] No such file or directory") from None
    except OSError as e:
        if os.path.islink(path):
            raise InputError(f"{path}: a link that cannot be resolved ({e.strerror})") from None
        raise InputError(f"{path}: [Errno {e.errno}] {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise InputError(f"{path} is a folder; name a file")
    if not stat.S_ISREG(st.st_mode):
        raise InputError(f"{path} is not a regular file")


def read_bounded(path, limit, what="the file"):
    """The bytes of the regular file `path`, refused when it holds more than
    `limit` bytes. Opened without waiting, and checked again once open, so a
    pipe put in its place after the check is refused too."""
    check_openable(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise InputError(f"{path}: [Errno {e.errno}] {e.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise InputError(f"{path} is not a regular file")
        if st.st_size > limit:
            raise InputError(f"{path} holds {st.st_size} bytes; {what} takes at most {limit}")
        data = f.read(limit + 1)
    if len(data) > limit:
        raise InputError(f"{path} grew past {limit} bytes while it was read")
    return data
