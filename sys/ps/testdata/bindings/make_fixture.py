#!/usr/bin/env python3
# Writes the fixture tree proc/ used by process_bindings_test.cc (run from this
# folder). Namespace identities are files under proc/namespaces/ that the
# processes' ns/net links point at, so two processes share a namespace
# exactly when their links name the same file.
import os
root = "proc"
H4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
H6 = "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
def row(sl, local, remote, st, inode):
    return f"{sl:4d}: {local} {remote} {st} 00000000:00000000 00:00000000 00000000  1000        0 {inode} 1 0000000000000000 100 0 0 10 0\n"
Z4 = "00000000:0000"
Z6 = "00000000000000000000000000000000:0000"
def w(path, text, mode="w"):
    p = os.path.join(root, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, mode) as f:
        f.write(text)
def link(path, target):
    p = os.path.join(root, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    if os.path.lexists(p): os.remove(p)
    os.symlink(target, p)
def fds(pid, table):
    for fd, t in table.items():
        link(f"{pid}/fd/{fd}", t)

# Namespace identities: one file per namespace, processes link to theirs.
for ns in ["host", "c1", "c2", "c3", "c4"]:
    w(f"namespaces/{ns}", "")
link("self/ns/net", "../../namespaces/host")
link("1/ns/net", "../../namespaces/host")
w("sys/kernel/osrelease", "5.4.0-42-generic\n")

# Host view.
w("net/tcp", H4
  + row(0, "0100007F:0CEA", Z4, "0A", 1001)            # 127.0.0.1:3306
  + row(1, "00000000:1538", Z4, "0A", 1002)            # 0.0.0.0:5432
  + row(2, "0100007F:0CEA", "0100007F:D431", "01", 1003)  # established
  + row(3, "0100007G:0050", Z4, "0A", 1004)            # undecodable
  + row(4, "0100007F:0050", Z4, "0A", 1005)            # two rows, one inode
  + row(5, "0100007F:0051", Z4, "0A", 1005))
w("net/tcp6", H6
  + row(0, "00000000000000000000000000000000:0050", Z6, "0A", 1006))  # [::]:80

# 100: host namespace; a file, a pipe, an established socket, one socket
# held twice, an IPv6 listener. Its own table (never read: it shares the
# helper's namespace) holds nothing.
link("100/ns/net", "../../namespaces/host")
w("100/net/tcp", H4)
w("100/net/tcp6", H6)
fds(100, {"0": "/dev/null", "10": "socket:[1006]", "3": "socket:[1002]",
          "4": "socket:[1002]", "5": "socket:[1003]", "6": "pipe:[77]"})

# 101: an undecodable listener before a good one.
link("101/ns/net", "../../namespaces/host")
fds(101, {"3": "socket:[1004]", "4": "socket:[1001]"})

# 102: only an ambiguous inode and an established socket.
link("102/ns/net", "../../namespaces/host")
fds(102, {"3": "socket:[1005]", "4": "socket:[1003]"})

# 200: a container alone in namespace c1, named through HOSTNAME.
link("200/ns/net", "../../namespaces/c1")
w("200/environ", "PATH=/bin\0HOSTNAME=0123456789AB\0")
w("200/cgroup", "5:devices:/\n")
w("200/net/tcp", H4 + row(0, "00000000:1F90", Z4, "0A", 2001))   # 0.0.0.0:8080
w("200/net/tcp6", H6)
fds(200, {"0": "/dev/null", "3": "socket:[2001]"})

# 201 and 202: parent and worker of one container (namespace c2) holding
# one listening socket. 202's own table file is empty on purpose: the
# namespace's table is read once, through 201, so it is never consulted.
for pid in (201, 202):
    link(f"{pid}/ns/net", "../../namespaces/c2")
    w(f"{pid}/environ", "HOSTNAME=abcdefabcdef\0")
    w(f"{pid}/cgroup", "5:devices:/\n")
    fds(pid, {"3": "socket:[2101]"})
w("201/net/tcp", H4 + row(0, "0100007F:1F91", Z4, "0A", 2101))  # 127.0.0.1:8081
w("201/net/tcp6", H6)
w("202/net/tcp", H4)
w("202/net/tcp6", H6)

# 203: a container without any name source.
link("203/ns/net", "../../namespaces/c3")
w("203/environ", "PATH=/bin\0")
w("203/cgroup", "5:devices:/\n")
w("203/net/tcp", H4 + row(0, "00000000:1F92", Z4, "0A", 2201))
w("203/net/tcp6", H6)
fds(203, {"3": "socket:[2201]"})

# 204: a container whose first descriptor matches only in its namespace
# and a later one in the host's view.
link("204/ns/net", "../../namespaces/c4")
w("204/environ", "HOSTNAME=0000000000c4\0")
w("204/cgroup", "5:devices:/\n")
w("204/net/tcp", H4 + row(0, "00000000:1F93", Z4, "0A", 2401))
w("204/net/tcp6", H6)
fds(204, {"3": "socket:[2401]", "4": "socket:[1001]"})

# Entries that are never examined as processes.
link("thread-self", "100")
w("sys/.keep", "")
