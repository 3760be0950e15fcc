#!/usr/bin/python3
"""Trains the bone surface model (a three-level U-Net) and writes it with its configuration.

The training frames are the project's own: random bone phantoms (us/simulation/BonePhantom:
vertebra-like arches, flat and curved plates, round bones under fat, muscle, fascia that in half
the phantoms echo as brightly as bone, stacked muscle layers, and vessels) simulated by the
hybrid ray-traced simulation and the GL simulation on linear and convex probes of random depth,
tilt, gain, time-gain compensation, speckle size, noise and resolution, resampled to 0.3 mm
pixels, with the bone surface the beam sees (the first bone along every scan line) as the
label. velkaron-bone-training-frames (app/bonetraining) writes them; held-out phantoms (other
seeds) give the figures printed at the end.

Everything is seeded and runs on the CPU (GENERATORS simulation processes at once, then
THREADS training threads; about twenty minutes in all on a busy eight-core machine). The
frames are made again byte for byte (the generator seeds the hybrid simulation's RF noise with
the phantom's seed, and the ray tracer's sums do not depend on the order of its rays) and the
training is seeded and deterministic, so two runs from scratch give the same weights on one
machine. They are not the shipped model's: its frames were made before the simulation took a
seed (RF noise from the clock, ray sums in float in whatever order the device ran them), which
moved a hybrid frame's grey values by 0.1 to 6 on average; a run writes its own figures beside
the model (docs/bone-segmentation.md):

    tools/train_bone_model.py build/bin/velkaron-bone-training-frames \
        us/resources/models/Models/US-Bone/2020_01_20_14_41_UNet3Levels-Unsplit-TrainingData20191219-CE-Batch1-SubIter5-SingleChannel

Needs python3-torch (scripts/install-deps). The output folder receives model.pt, model.yaml and
training.txt (the settings and figures of the run), together once all three are complete; a run
that fails after training keeps the weights beside it ("<output>-weights.pth").
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

# Waiting OpenMP threads sleep rather than spin: on a shared machine spinning costs more than
# it saves.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import torch  # noqa: E402 (after the OpenMP setting)
import torch.nn.functional as F

from model_set import make_folder, model_set_or_exit, write_file  # noqa: E402

SPACING = 0.3
SEED = 54
TRAIN_SEEDS = (1000, 450)      # first seed, phantom count
HELD_OUT_SEEDS = (900000, 20)  # other phantoms, never trained on
FRAMES_PER_PHANTOM = 4
GENERATORS = 4                 # generator processes at once (each simulates on one core)
GL_EVERY = 4
STEPS = 4000
BATCH = 8
PATCH = 128
LEARNING_RATE = 3e-3
POSITIVE_WEIGHT = 8.0          # surface pixels count this many times
BRIGHT = 0.5                   # grey value (0..1) above which a pixel off the surface is "bright"
BRIGHT_NEGATIVE_WEIGHT = 4.0   # and counts this many times
THREADS = 2
GAIN = (0.45, 1.4)             # grey values (0..1) to the power GAMMA, times GAIN
GAMMA = (0.7, 1.4)
NARROW_RANGE_SHARE = 0.3       # patches shown as at a narrow dynamic range (dark tissue, bright
NARROW_RANGE_GAMMA = (1.4, 2.4)  # bone), to the power NARROW_RANGE_GAMMA, times NARROW_RANGE_GAIN
NARROW_RANGE_GAIN = (0.9, 1.4)
NOISE = 0.03                   # largest standard deviation of added noise
STRONG_ECHO_SHARE = 0.4        # patches whose bone echo is made STRONG_ECHO times as bright
STRONG_ECHO = (1.5, 3.5)
ECHO_PROFILE = torch.tensor([0.3, 0.7, 1.0, 0.7, 0.3])  # along the beam, around the surface


def conv(inputs, outputs, dilation=1):
    return torch.nn.Sequential(
        torch.nn.Conv2d(inputs, outputs, 3, padding=dilation, dilation=dilation, bias=False),
        torch.nn.BatchNorm2d(outputs), torch.nn.ReLU(inplace=True))


class UNet3Levels(torch.nn.Module):
    """Bone surface probability per pixel of a grey frame scaled to 0..1 (0.3 mm pixels).

    Three levels (full, half and quarter resolution) joined by sums, thin enough to predict a
    256 x 256 frame in well under 30 ms on two CPU threads. The bottom level's dilated
    convolutions see about 15 mm around a pixel, enough to find the shadow beneath a bright
    line. Any frame size works: the frame is padded to a multiple of four and the result
    cropped back."""

    def __init__(self, width=6):
        super().__init__()
        self.down1 = conv(1, width)
        self.down2 = conv(width, 2 * width)
        self.bottom = torch.nn.Sequential(conv(2 * width, 4 * width), conv(4 * width, 4 * width, 2),
                                          conv(4 * width, 4 * width, 4), conv(4 * width, 4 * width, 8))
        self.reduce2 = torch.nn.Conv2d(4 * width, 2 * width, 1)
        self.up2 = conv(2 * width, 2 * width)
        self.reduce1 = torch.nn.Conv2d(2 * width, width, 1)
        self.up1 = conv(width, width)
        self.out = torch.nn.Conv2d(width, 1, 1)

    def forward(self, x):
        height, width = x.shape[2], x.shape[3]
        pad_y = (4 - height % 4) % 4
        pad_x = (4 - width % 4) % 4
        x = F.pad(x, [0, pad_x, 0, pad_y], mode="replicate")
        d1 = self.down1(x)
        d2 = self.down2(F.max_pool2d(d1, 2))
        b = self.bottom(F.max_pool2d(d2, 2))
        u2 = self.up2(F.interpolate(self.reduce2(b), scale_factor=2.0, mode="nearest") + d2)
        u1 = self.up1(F.interpolate(self.reduce1(u2), scale_factor=2.0, mode="nearest") + d1)
        return torch.sigmoid(self.out(u1))[:, :, :height, :width]


def generate(generator, folder, sets):
    """Runs the generator for every (name, seeds), split into GENERATORS processes that run at
    once; the frames of each set, in seed order."""
    chunks = []
    for name, (first, count) in sets:
        size = -(-count // GENERATORS)
        chunks.append([(name, (start, min(size, first + count - start))) for start in range(first, first + count, size)])
    runs = {}
    for name, seeds in (c for chunk in chunks for c in chunk):
        path = os.path.join(folder, f"{name}-{seeds[0]}-{seeds[1]}.bin")
        if os.path.exists(path):  # made by an earlier run into the same --data folder
            continue
        runs[path] = subprocess.Popen([generator, path, str(seeds[0]), str(seeds[1]), "--frames",
                                       str(FRAMES_PER_PHANTOM), "--gl-every", str(GL_EVERY), "--spacing",
                                       str(SPACING)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if len(runs) % GENERATORS == 0:
            wait_for(runs)
    wait_for(runs)
    sets_read = []
    for chunk in chunks:
        parts = [read_frames(os.path.join(folder, f"{name}-{seeds[0]}-{seeds[1]}.bin")) for name, seeds in chunk]
        sets_read.append(tuple(sum((list(p[i]) for p in parts), []) for i in range(3)))
    return sets_read


def wait_for(runs):
    """Waits for the generator runs and keeps what each printed beside its file ("<file>.log")."""
    for path, run in runs.items():
        output, _ = run.communicate()
        write_file(path + ".log", lambda f: f.write(output))
        if run.returncode != 0:
            sys.exit(f"train_bone_model: the generator failed on {path} (its output is in {path}.log)")
    runs.clear()


def read_frames(path):
    """The frames and labels of a file of velkaron-bone-training-frames, as lists of tensors."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"VKBONE01":
        sys.exit(f"train_bone_model: {path} is no bone training file")
    spacing, count = struct.unpack("<fi", data[8:16])
    at = 16
    frames, labels, kinds = [], [], []
    for _ in range(count):
        width, height = struct.unpack("<ii", data[at:at + 8])
        kinds.append((data[at + 8], data[at + 9]))
        at += 10
        n = width * height
        frames.append(torch.frombuffer(bytearray(data[at:at + n]), dtype=torch.uint8).reshape(height, width))
        labels.append(torch.frombuffer(bytearray(data[at + n:at + 2 * n]), dtype=torch.uint8).reshape(height, width))
        at += 2 * n
    return frames, labels, kinds


def target_of(labels):
    """A soft band around the surface (1 on it, 0.5 one pixel above or below) and a weight map
    (outside the fan counts little)."""
    surface = (labels == 1).float()[None, None]
    near = F.max_pool2d(surface, (3, 1), stride=1, padding=(1, 0))[0, 0]
    target = torch.maximum(surface[0, 0], 0.5 * near)
    weight = torch.where(labels == 3, torch.tensor(0.1), torch.tensor(1.0))
    return target, weight


def with_fascia_lines(frame, target, generator):
    """Paints one to three bright lines with tissue beneath them, as bright as bone, where the
    beam has not met bone yet, stacked a few millimetres apart as layered muscle shows them:
    the network must learn that brightness without a shadow beneath is no bone."""
    size = frame.shape[1]
    columns = torch.arange(size, dtype=torch.float32)
    row0 = float(torch.randint(4, size - 24, (1,), generator=generator))
    slope = float(torch.rand(1, generator=generator)) * 0.6 - 0.3
    bend = (float(torch.rand(1, generator=generator)) - 0.5) * 0.004
    start = int(torch.randint(0, size // 2, (1,), generator=generator))
    end = int(torch.randint(start + size // 4, size + 1, (1,), generator=generator))
    layers = int(torch.randint(1, 4, (1,), generator=generator))
    gap = float(torch.randint(5, 14, (1,), generator=generator))
    centre = columns - size / 2
    surface = target >= 0.99
    first_bone = torch.where(surface.any(0), surface.float().argmax(0), torch.tensor(size))
    painted = frame.clone()
    for layer in range(layers):
        thickness = int(torch.randint(1, 5, (1,), generator=generator))
        brightness = 0.5 + 0.5 * float(torch.rand(1, generator=generator))
        rows = (row0 + layer * gap + slope * centre + bend * centre * centre).round().long()
        for x in range(start, end):
            y = int(rows[x])
            if y < 0 or y + thickness + 20 >= size or y + thickness + 4 >= int(first_bone[x]):
                continue
            if float(frame[y + thickness + 3:y + thickness + 20, x].mean()) < 0.04:
                continue  # nothing beneath it to see: outside the fan or in a shadow
            line = brightness * (0.85 + 0.15 * torch.rand(thickness, generator=generator))
            painted[y:y + thickness, x] = torch.maximum(frame[y:y + thickness, x], line)
    return painted


def with_stronger_echo(frame, target, factor):
    """The bone echo `factor` times as bright, fading over two pixels above and below the surface
    along the beam. Bone reflects far more than soft tissue (the ridges of the recorded bone sweep
    reach 190 to 225 grey in frames of median 22), while the simulated echoes are only 1.3 to 1.8
    times the tissue's median: without this, a line far brighter than the tissue around it is
    only ever a painted fascia line."""
    surface = (target >= 0.99).float()[None, None]
    echo = F.conv2d(surface, ECHO_PROFILE.reshape(1, 1, -1, 1), padding=(2, 0))[0, 0].clamp(max=1)
    return (frame * (1 + (factor - 1) * echo)).clamp(max=1)


def random_patch(frames, targets, weights, generator):
    i = int(torch.randint(0, len(frames), (1,), generator=generator))
    frame, target, weight = frames[i], targets[i], weights[i]
    height, width = frame.shape
    pad_y, pad_x = max(0, PATCH - height), max(0, PATCH - width)
    if pad_y or pad_x:
        frame = F.pad(frame[None], [0, pad_x, 0, pad_y])[0]
        target = F.pad(target[None], [0, pad_x, 0, pad_y])[0]
        weight = F.pad(weight[None], [0, pad_x, 0, pad_y])[0]
        height, width = frame.shape
    y = int(torch.randint(0, height - PATCH + 1, (1,), generator=generator))
    x = int(torch.randint(0, width - PATCH + 1, (1,), generator=generator))
    crop = (slice(y, y + PATCH), slice(x, x + PATCH))
    frame, target, weight = frame[crop].float() / 255.0, target[crop], weight[crop]
    if torch.rand(1, generator=generator) < 0.5:
        frame, target, weight = frame.flip(1), target.flip(1), weight.flip(1)
    if torch.rand(1, generator=generator) < STRONG_ECHO_SHARE:
        frame = with_stronger_echo(frame, target, uniform(STRONG_ECHO, generator))
    if torch.rand(1, generator=generator) < 0.6:
        frame = with_fascia_lines(frame, target, generator)
    return as_another_machine_shows_it(frame, generator), target, weight


def uniform(low_high, generator):
    return low_high[0] + (low_high[1] - low_high[0]) * float(torch.rand(1, generator=generator))


def as_another_machine_shows_it(frame, generator):
    """Other machines, other settings: the overall gain, the contrast (a gamma) and noise of the
    grey values. The simulated tissue is mostly 60-160 grey; machines set to a narrow dynamic range
    show it at 25-60 while bone still saturates and its shadow stays black: NARROW_RANGE_SHARE of
    the patches are shown so."""
    narrow = float(torch.rand(1, generator=generator)) < NARROW_RANGE_SHARE
    gamma = uniform(NARROW_RANGE_GAMMA if narrow else GAMMA, generator)
    gain = uniform(NARROW_RANGE_GAIN if narrow else GAIN, generator)
    noise = uniform((0.0, NOISE), generator)
    frame = frame.clamp(min=0) ** gamma * gain + noise * torch.randn(frame.shape, generator=generator)
    return frame.clamp(0, 1)


def loss_weights(frame, target, weight):
    """Weights of the pixels in the loss: surface pixels POSITIVE_WEIGHT times (they are about one
    in a hundred), and bright pixels off the surface BRIGHT_NEGATIVE_WEIGHT times: fascia, muscle
    layers and painted lines, the answers that cost precision."""
    near_surface = F.max_pool2d(target, (7, 1), stride=1, padding=(3, 0)) > 0
    bright = (frame > BRIGHT) & ~near_surface
    return weight * (1 + (POSITIVE_WEIGHT - 1) * target) * torch.where(bright, BRIGHT_NEGATIVE_WEIGHT, 1.0)


def train(frames, labels):
    torch.manual_seed(SEED)
    generator = torch.Generator().manual_seed(SEED)
    model = UNet3Levels()
    targets, weights = zip(*(target_of(l) for l in labels))
    optimiser = torch.optim.Adam(model.parameters(), lr=LEARNING_RATE)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=LEARNING_RATE, total_steps=STEPS)
    start = time.time()
    for step in range(STEPS):
        batch = [random_patch(frames, targets, weights, generator) for _ in range(BATCH)]
        x = torch.stack([b[0] for b in batch])[:, None]
        t = torch.stack([b[1] for b in batch])[:, None]
        w = loss_weights(x, t, torch.stack([b[2] for b in batch])[:, None])
        optimiser.zero_grad()
        loss = F.binary_cross_entropy(model(x), t, weight=w)
        loss.backward()
        optimiser.step()
        schedule.step()
        if step % 100 == 0 or step == STEPS - 1:
            print(f"step {step}: loss {loss.item():.4f} ({time.time() - start:.0f} s)", flush=True)
    return model


def column_figures(model, frames, labels, threshold):
    """Per column of every held-out frame: the row of highest probability above the threshold
    against the labelled surface row. Returns the median distance (mm), the share of surface
    columns found within 2 mm and the share of detections farther than 2 mm."""
    distances, found, surface_columns, far = [], 0, 0, 0
    with torch.no_grad():
        for frame, label in zip(frames, labels):
            p = model(frame.float()[None, None] / 255.0)[0, 0]
            best, rows = p.max(0)
            surface = label == 1
            for column in range(label.shape[1]):
                truth = surface[:, column].nonzero().flatten()
                detected = best[column] > threshold
                if truth.numel():
                    surface_columns += 1
                if not detected:
                    continue
                if truth.numel() == 0:
                    far += 1
                    continue
                d = (truth - rows[column]).abs().min().item() * SPACING
                distances.append(d)
                if d <= 2.0:
                    found += 1
                else:
                    far += 1
    median = torch.tensor(distances).median().item() if distances else float("nan")
    return median, found / max(1, surface_columns), far / max(1, far + found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("generator", help="velkaron-bone-training-frames of a build")
    parser.add_argument("output", help="folder for model.pt, model.yaml and training.txt")
    parser.add_argument("--data", help="keep the generated frames in this folder and take them from there when a "
                                       "run made them before (default: a temporary folder)")
    args = parser.parse_args()
    torch.set_num_threads(THREADS)
    torch.use_deterministic_algorithms(True)
    # The three files replace the earlier ones together, once complete (tools/model_set.py); the
    # output is checked before the work.
    models = model_set_or_exit(args.output, ["model.pt", "model.yaml", "training.txt"], "train_bone_model")
    model = None
    try:
        with models:
            started = time.time()
            with tempfile.TemporaryDirectory() as temporary:
                folder = args.data or temporary
                make_folder(folder)
                (frames, labels, kinds), (held_frames, held_labels, _) = generate(
                    args.generator, folder, [("train", TRAIN_SEEDS), ("held-out", HELD_OUT_SEEDS)])
            generated = time.time() - started
            print(f"{len(frames)} training frames, {len(held_frames)} held-out frames ({generated:.0f} s)", flush=True)
            model = train(frames, labels)
            model.eval()
            write_model(models, model, held_frames, held_labels, kinds, frames, started)
        # Here the set is in place: the block's end moved it in.
    except BaseException:
        # Scripting reads this file's source again, and the set is moved in only at the block's
        # end (a target made read-only meanwhile refuses it): a failure there or after training
        # must not lose the training, so the weights are kept beside the output.
        if model is not None:
            kept = args.output.rstrip("/") + "-weights.pth"
            write_file(kept, lambda f: torch.save(model.state_dict(), f))
            print(f"train_bone_model: the trained weights are kept in {kept}", file=sys.stderr)
        raise


def write_model(models, model, held_frames, held_labels, kinds, frames, started):
    """The model, its figures on the held-out frames and its configuration, into the set."""
    lines = []
    for threshold in (0.3, 0.4, 0.5, 0.6, 0.7):
        median, found, far = column_figures(model, held_frames, held_labels, threshold)
        lines.append(f"threshold {threshold}: median {median:.2f} mm, surface found within 2 mm {100 * found:.1f} %, "
                     f"detections beyond 2 mm {100 * far:.1f} %")
        print(lines[-1], flush=True)
    torch.jit.freeze(torch.jit.script(model)).save(models.path("model.pt"))
    gl_frames = sum(1 for k in kinds if k[0] == 1)
    convex_frames = sum(1 for k in kinds if k[1] == 1)
    made = (f"{len(frames)} frames of {TRAIN_SEEDS[1]} phantoms (seeds {TRAIN_SEEDS[0]}..{sum(TRAIN_SEEDS) - 1}; "
            f"{gl_frames} GL, {len(frames) - gl_frames} hybrid; {convex_frames} convex), {STEPS} steps of {BATCH} "
            f"patches of {PATCH}x{PATCH} (grey values to the power {GAMMA[0]}-{GAMMA[1]} times {GAIN[0]}-{GAIN[1]}, "
            f"in {100 * NARROW_RANGE_SHARE:.0f} % of them to the power {NARROW_RANGE_GAMMA[0]}-{NARROW_RANGE_GAMMA[1]} "
            f"times {NARROW_RANGE_GAIN[0]}-{NARROW_RANGE_GAIN[1]}; the bone echo {STRONG_ECHO[0]}-{STRONG_ECHO[1]} "
            f"times as bright in {100 * STRONG_ECHO_SHARE:.0f} %), seed {SEED}, "
            f"{time.time() - started:.0f} s on {THREADS} threads")
    models.write("training.txt",
                 "Trained by tools/train_bone_model.py: " + made + "\n"
                 f"Held-out phantoms (seeds {HELD_OUT_SEEDS[0]}..{sum(HELD_OUT_SEEDS) - 1}), per frame column:\n"
                 + "\n".join(lines) + "\n")
    models.write("model.yaml",
                 "# Bone surface probability of B-mode frames: a three-level U-Net trained by\n"
                 "# tools/train_bone_model.py on simulated frames of random bone phantoms (hybrid and GL\n"
                 f"# simulations, linear and convex probes); {made}.\n"
                 "# The figures of the run are in training.txt beside this file.\n"
                 "name: Velkaron bone surface U-Net\n"
                 "engine: torch\n"
                 "model_file: model.pt\n"
                 "input_channels: 1\n"
                 "normalization: unit\n"
                 "scale: 255\n"
                 "preprocessing:\n"
                 f"  - Resample: {{resolution: [{SPACING}, {SPACING}, 1.0]}}\n")


if __name__ == "__main__":
    main()
