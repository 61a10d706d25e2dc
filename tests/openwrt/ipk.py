"""Reading an .ipk as opkg does: an ar archive of debian-binary,
control.tar.gz and data.tar.gz."""

import io
import tarfile


def ar_members(data):
    """{name: bytes} of an ar archive, in archive order."""
    members = {}
    assert data.startswith(b"!<arch>\n")
    offset = 8
    while offset < len(data):
        header = data[offset:offset + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58].decode().strip())
        members[name] = data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size % 2)
    return members


def tar_files(data):
    """{name: (TarInfo, bytes)} of the regular files of a gzip'd tar."""
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
        return {m.name: (m, archive.extractfile(m).read()) for m in archive.getmembers() if m.isfile()}


def read_ipk(path):
    """(control files, data files) of an .ipk, each {name: (TarInfo, bytes)}
    with names as the archive has them ("./control", "./usr/sbin/...")."""
    with open(path, "rb") as file:
        members = ar_members(file.read())
    return tar_files(members["control.tar.gz"]), tar_files(members["data.tar.gz"])
