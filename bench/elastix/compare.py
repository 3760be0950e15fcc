#!/usr/bin/env python3
"""Times the ultrasound registration and elastix on the same data and cores, and measures both
results against the truth (bench/README.md, "Ultrasound registration against elastix").

    compare.py DATA BUILD [CORES] [--repeats N] [--before OLDBUILD]

DATA holds ct.mha (int16 HU), sweep.vkf (the sweep moved off) and truth.txt (the true pose of
the sweep's middle frame in the CT), as test_us_registration_recovery writes them with
VELKARON_REGISTRATION_BENCH_DATA=DATA. BUILD is the build folder (bin/velkaron); OLDBUILD, when
given, another one timed the same way. Every program runs under `taskset -c CORES` (a CPU list
such as 0,1 or 2-4; a bare number N: the first N cores; default 3), with as many threads; each repeat runs every row once, one after the other.
The table gives each row's median time, every time, and the sweep's offset from the truth."""
import argparse
import math
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(4)) for j in range(4)] for i in range(4)]


def inverse_rigid(m):
    r = [[m[j][i] for j in range(3)] for i in range(3)]
    t = [-sum(r[i][k] * m[k][3] for k in range(3)) for i in range(3)]
    return [r[0] + [t[0]], r[1] + [t[1]], r[2] + [t[2]], [0, 0, 0, 1]]


def offset(a, b):
    """Translation (mm) and rotation (degrees) between two poses."""
    d = matmul(inverse_rigid(a), b)
    t = math.sqrt(sum(d[i][3] ** 2 for i in range(3)))
    c = max(-1.0, min(1.0, (d[0][0] + d[1][1] + d[2][2] - 1) / 2))
    return t, math.degrees(math.acos(c))


def read_matrix(text):
    v = [float(x) for x in text.split()]
    return [v[0:4], v[4:8], v[8:12], v[12:16]]


def core_list(text):
    """The CPU list for taskset: "0,1" or "2-4" as given, a bare count N as the first N cores."""
    return text if ("," in text or "-" in text) else "0-%d" % (int(text) - 1)


def core_count(cores):
    return sum(int(b) - int(a) + 1 for a, _, b in (p.partition("-") if "-" in p else (p, "", p)
                                                  for p in cores.split(",")))


def timed(command, cores, env=None):
    full = ["taskset", "-c", cores] + command
    start = time.monotonic()
    done = subprocess.run(full, capture_output=True, text=True, env=env)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(command), done.stdout, done.stderr))
    return seconds, done.stdout + done.stderr


def poses_of(info):
    """(pose of the first item whose modality is CT, pose of the sweep's middle frame)."""
    items = re.split(r"\nitem \d+: ", "\n" + info)[1:]
    ct = sweep = None
    for item in items:
        matrix = read_matrix(re.search(r"matrix: ([^\n]+)", item).group(1))
        if "modality: CT" in item and ct is None:
            ct = matrix
        elif "UltrasoundSweep" in item.split("\n")[0]:
            sweep = matrix
    return ct, sweep


def mha_header(path):
    header, offset_bytes = {}, 0
    with open(path, "rb") as f:
        while True:
            line = f.readline()
            offset_bytes += len(line)
            key, _, value = line.decode().partition("=")
            header[key.strip()] = value.strip()
            if key.strip() == "ElementDataFile":
                return header, offset_bytes


def write_mask(volume, mask):
    """A uint8 mask of the volume's non-zero voxels (the compounded sweep's coverage)."""
    header, start = mha_header(volume)
    if header.get("CompressedData", "False") == "True" or header["ElementDataFile"] != "LOCAL":
        sys.exit("the mask needs an uncompressed local MetaImage")
    sizes = {"MET_UCHAR": 1, "MET_SHORT": 2, "MET_USHORT": 2, "MET_FLOAT": 4}
    step = sizes[header["ElementType"]]
    with open(volume, "rb") as f:
        f.seek(start)
        data = f.read()
    values = bytes(1 if any(data[i:i + step]) else 0 for i in range(0, len(data), step))
    with open(mask, "wb") as f:
        for key, value in header.items():
            if key == "ElementType":
                value = "MET_UCHAR"
            if key in ("ElementDataFile", "ElementNumberOfChannels"):
                continue
            f.write(("%s = %s\n" % (key, value)).encode())
        f.write(b"ElementDataFile = LOCAL\n")
        f.write(values)


def elastix_transform(path):
    """The elastix Euler transform (fixed to moving points) as a 4x4 matrix."""
    text = open(path).read()
    p = [float(x) for x in re.search(r"\(TransformParameters ([^)]*)\)", text).group(1).split()]
    c = [float(x) for x in re.search(r"\(CenterOfRotationPoint ([^)]*)\)", text).group(1).split()]
    zyx = re.search(r'\(ComputeZYX "true"\)', text) is not None
    ax, ay, az = p[0:3]
    rx = [[1, 0, 0], [0, math.cos(ax), -math.sin(ax)], [0, math.sin(ax), math.cos(ax)]]
    ry = [[math.cos(ay), 0, math.sin(ay)], [0, 1, 0], [-math.sin(ay), 0, math.cos(ay)]]
    rz = [[math.cos(az), -math.sin(az), 0], [math.sin(az), math.cos(az), 0], [0, 0, 1]]
    mul = lambda a, b: [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
    r = mul(rz, mul(ry, rx)) if zyx else mul(rz, mul(rx, ry))  # ITK's Euler3DTransform
    t = [p[3 + i] + c[i] - sum(r[i][k] * c[k] for k in range(3)) for i in range(3)]
    return [r[0] + [t[0]], r[1] + [t[1]], r[2] + [t[2]], [0, 0, 0, 1]]


def register(velkaron, sweep, ct, out, mode, cores, env):
    """Seconds of one `velkaron run` of the ultrasound registration and the sweep's pose after it."""
    seconds, _ = timed([velkaron, "run", "US.UltrasoundRegistration", sweep, ct, "--modality", "CT", "--quiet",
                        "--set", "transformationMode=%d" % mode, "--in-place", "-o", out], cores, env)
    info = subprocess.run([velkaron, "info", out], capture_output=True, text=True).stdout
    ct_pose, sweep_pose = poses_of(info)
    return seconds, matmul(inverse_rigid(ct_pose), sweep_pose)


def compound(data, velkaron, sweep, env):
    """The sweep compounded at 1 mm (us.mha) and the mask of its coverage (us-mask.mha), for elastix."""
    us, mask = os.path.join(data, "us.mha"), os.path.join(data, "us-mask.mha")
    subprocess.run([velkaron, "run", "US.GlSweepCompounding", sweep, "--set", "spacing=1", "-o", us],
                   check=True, capture_output=True, env=env)
    write_mask(us, mask)
    return us, mask


def run_elastix(data, velkaron, sweep, ct, us, mask, cores, env):
    """elastix on the compounded sweep (fixed, masked to its coverage) against the CT (moving):
    its seconds and the sweep pose it gives."""
    out_dir = os.path.join(data, "elastix")
    os.makedirs(out_dir, exist_ok=True)
    seconds, _ = timed(["elastix", "-f", us, "-fMask", mask, "-m", ct, "-p", os.path.join(HERE, "rigid-mattes.txt"),
                        "-out", out_dir, "-threads", str(core_count(cores))], cores, env)
    # elastix maps a point where the moved sweep shows tissue to the CT point of that tissue:
    # the sweep's true pose is that map applied to its moved pose.
    info = subprocess.run([velkaron, "info", sweep], capture_output=True, text=True).stdout
    moved = poses_of(info)[1]
    return seconds, matmul(elastix_transform(os.path.join(out_dir, "TransformParameters.0.txt")), moved)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data")
    parser.add_argument("build")
    parser.add_argument("cores", nargs="?", default="3", help="a taskset CPU list (0,1) or a count of first cores")
    parser.add_argument("--repeats", type=int, default=1, help="runs of each row, one row after the other")
    parser.add_argument("--before", help="an older build folder, timed the same way in the same repeats")
    args = parser.parse_args()
    data, cores = args.data, core_list(args.cores)
    threads = core_count(cores)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), LP_NUM_THREADS=str(threads))
    truth = read_matrix(open(os.path.join(data, "truth.txt")).read())
    sweep, ct = os.path.join(data, "sweep.vkf"), os.path.join(data, "ct.mha")
    out = os.path.join(data, "out.vkf")
    velkaron = os.path.join(args.build, "bin", "velkaron")
    builds = ([("before", os.path.join(args.before, "bin", "velkaron"))] if args.before else []) + [("", velkaron)]
    us, mask = compound(data, velkaron, sweep, env)
    rows = {}
    for _ in range(args.repeats):
        for label, program in builds:
            for mode, name in [(2, "local rigid"), (3, "translation search + local rigid")]:
                key = "%s (%s)" % (name, label) if label else name
                seconds, pose = register(program, sweep, ct, out, mode, cores, env)
                rows.setdefault(key, ([], pose))[0].append(seconds)
        seconds, pose = run_elastix(data, velkaron, sweep, ct, us, mask, cores, env)
        rows.setdefault("elastix, rigid, Mattes MI", ([], pose))[0].append(seconds)
    moved = poses_of(subprocess.run([velkaron, "info", sweep], capture_output=True, text=True).stdout)[1]
    print("| Run | Time (s), median | Times (s) | Off after (mm) | Off after (degrees) |")
    print("|---|---|---|---|---|")
    print("| start (the sweep moved off) | | | %.2f | %.2f |" % offset(truth, moved))
    for name, (times, pose) in rows.items():
        print("| %s | %.2f | %s | %.2f | %.2f |" % ((name, statistics.median(times), " ".join("%.2f" % t for t in times))
                                                  + offset(truth, pose)))


if __name__ == "__main__":
    main()
