#!/usr/bin/python3
"""Trains the DISA registration's feature models (one for CT in Hounsfield units, one for
compounded B-mode ultrasound) and its abdominal weighting model, and writes them as TorchScript
modules with their configurations into the model resource folder:

    Features/DISA-Volume-Features.pt, Features/volume-Torch.yaml
    Features/DISA-US-Features.pt,     Features/us-Torch.yaml
    Weighting/Abdomen.pt,             Weighting/Abdomen-Torch.yaml

(the six together, once all are complete: a run that fails leaves the earlier ones as they were).

The training pairs come from velkaron-disa-training-data (app/disatraining): random bodies
(organs, cysts, nodules bright in both images, vessels dark or bright in the ultrasound and
some with a bright wall, bone, fat layers at several depths; per-body tissue values that set
every structure apart from its surroundings in both images, drift and noise) as a CT in HU and
as sweeps simulated from them by the hybrid (ray-traced) and the GL simulation, compounded as
DISA compounds them. Bodies 1 to 40 and 47 to 126 are trained on; 41 to 46 (VALIDATION_SEEDS)
are held out to follow the training, and the registration tests use bodies from 1001 on
(FIRST_TEST_SEED, never trained on). A pair is trained on only when LC2 between its sweep and
its CT peaks at the true pose (its anatomy shows on both sides); the log gives the counts.

Loss (a registration loss, a hinge): for every training volume the CT features are sampled at
voxels drawn from the whole sweep (each at a random point within half a voxel of its centre,
where the ultrasound's are interpolated too), moved by the true pose and by POSES wrong ones
(shifts of 2 to 16 mm, turns of up to 10 degrees); the mean squared feature distance at each pose is the
cost DISA minimises, and every wrong pose must cost more than the true one by a margin that
grows with its distance. Corresponding points thus get matching descriptors, and no place a
sweep could be moved to, uniform tissue included, is cheaper than the truth. The log gives
the held-out cost along the axes (0 to 16 mm) and where registrations started near the truth
end on the held-out volumes (registration_check). The weighting model is trained afterwards, with
the feature models fixed, to predict on ultrasound slices where the two descriptors agree at
the true pose (their distance there, mapped to 0..1).

Seeded, CPU, two threads, about 10 minutes (most of it describing the volumes and the LC2
check); the data take about 15 minutes in two processes (any split of the bodies into
processes writes the same files):

    build/bin/velkaron-disa-training-data /tmp/disa-data 1 63 2 &
    build/bin/velkaron-disa-training-data /tmp/disa-data 64 63 2; wait
    tools/train_disa_models.py /tmp/disa-data us/resources/models/Models/DISA

Needs python3-torch (scripts/install-deps).
"""

import argparse
import glob
import math
import os
import sys
import time

import torch
import torch.nn.functional as F

from model_set import model_set_or_exit

SEED = 55
CHANNELS = 2
HIDDEN = 16
SIGMAS = (1.0, 2.0, 4.0)    # voxels
TRAINING_SPACINGS = (2.0,)  # mm: the compounded sweeps trained on
BANK = 9                   # filter responses per input channel
VALIDATION_SEEDS = range(41, 47)  # bodies 41 to 46 are held out of training
FIRST_TEST_SEED = 1001            # the registration tests' bodies, from here on: never trained on
FEATURE_STEPS = 2400
WEIGHT_STEPS = 200
POSES = 16                 # wrong poses per volume and step
SAMPLES = 4000             # ultrasound voxels per volume and step
SHIFTS = (2.0, 16.0)       # mm: the wrong poses' shifts (log-uniform), the capture range
LARGEST_TURN = 10.0        # degrees
# The hinge's margin: a wrong pose must cost 5 % more per mm of shift (at most 30 %). At 2 %
# the models met it with a shallow bottom, and local runs ended 2 to 2.6 mm off on held-out
# sweeps; at 5 % the cost 2 mm off rose from 1.15 to 1.26 times the truth's.
MARGIN_PER_MM = 0.05
LARGEST_MARGIN = 0.3
CT_REACH = 24.0            # mm of CT kept around the sweep: the largest shift and the turn of the corners
REACH = 3                  # a voxel counts when its 7^3 neighbourhood was imaged, as in DISA
LC2_LEAST = 0.12           # a pair is trained on only when LC2 shows its anatomy on both sides:
LC2_PEAK = 1.15            # at least this at the true pose, and this much more than 4 mm away


def gaussian(sigma):
    radius = int(math.ceil(2.5 * sigma))
    x = torch.arange(-radius, radius + 1, dtype=torch.float32)
    k = torch.exp(-x * x / (2 * sigma * sigma))
    return k / k.sum()


class FilterBank(torch.nn.Module):
    """The fixed first layer: every input channel smoothed at SIGMAS voxels (separable Gaussians,
    replicated borders), the gradient magnitude of each smoothing and the local standard
    deviation (texture, speckle) at the two coarser ones. With `normalised`, the smoothing is a
    normalised convolution over the voxels the mask channel marks (the imaged ones of a
    compounded sweep), so the empty surround does not darken the border."""

    def __init__(self, normalised):
        super().__init__()
        self.normalised = normalised
        self.k1 = gaussian(SIGMAS[0])
        self.k2 = gaussian(SIGMAS[1])
        self.k3 = gaussian(SIGMAS[2])
        self.register_buffer("g1", self.k1)
        self.register_buffer("g2", self.k2)
        self.register_buffer("g3", self.k3)

    def smooth_along_last(self, x, k):
        """Convolves the last axis with k (replicated borders) as one batch of 1D signals:
        far faster on the CPU than a 3D convolution with a long kernel (same result)."""
        r = (k.shape[0] - 1) // 2
        shape = x.shape
        y = F.pad(x.reshape(-1, 1, shape[-1]), [r, r], mode="replicate")
        return F.conv1d(y, k.reshape(1, 1, -1)).reshape(shape)

    def smooth(self, x, k):
        y = self.smooth_along_last(x.contiguous(), k)
        y = self.smooth_along_last(y.transpose(-1, -2).contiguous(), k).transpose(-1, -2)
        return self.smooth_along_last(y.transpose(-1, -3).contiguous(), k).transpose(-1, -3)

    def gradient(self, x):
        p = F.pad(x, [1, 1, 1, 1, 1, 1], mode="replicate")
        gx = (p[:, :, 1:-1, 1:-1, 2:] - p[:, :, 1:-1, 1:-1, :-2]) * 0.5
        gy = (p[:, :, 1:-1, 2:, 1:-1] - p[:, :, 1:-1, :-2, 1:-1]) * 0.5
        gz = (p[:, :, 2:, 1:-1, 1:-1] - p[:, :, :-2, 1:-1, 1:-1]) * 0.5
        return torch.sqrt(gx * gx + gy * gy + gz * gz + 1e-8)

    def blur(self, x, mask, k):
        if self.normalised:
            return self.smooth(x * mask, k) / (self.smooth(mask, k) + 1e-3)
        return self.smooth(x, k)

    def forward(self, x, mask):
        out = [x]
        for k in [self.g1, self.g2, self.g3]:
            s = self.blur(x, mask, k)
            out.append(s)
            out.append(self.gradient(s))
        for k in [self.g2, self.g3]:
            mean = self.blur(x, mask, k)
            out.append(torch.sqrt(torch.clamp(self.blur(x * x, mask, k) - mean * mean, min=0.0) + 1e-6))
        return torch.cat(out, 1)


class Features(torch.nn.Module):
    """Descriptors of a volume: CHANNELS values in -1..1 per voxel, same grid as the input.

    `kind` fixes how the raw values enter: "ct" takes Hounsfield units (a soft-tissue window
    and a wide window), "us" B-mode values 0..255 of a compounded sweep (0: not imaged). A
    fixed filter bank describes each voxel's neighbourhood at three scales; learned layers
    (1 x 1 x 1 convolutions) turn that into the descriptor."""

    def __init__(self, kind):
        super().__init__()
        self.ct = kind == "ct"
        self.bank = FilterBank(not self.ct)
        inputs = 2 * BANK if self.ct else BANK + 1
        # Each filter response standardised by its mean and spread over the training volumes'
        # imaged voxels (set by the training before the learned layers start).
        self.register_buffer("mean", torch.zeros(1, inputs, 1, 1, 1))
        self.register_buffer("spread", torch.ones(1, inputs, 1, 1, 1))
        self.head = torch.nn.Sequential(
            torch.nn.Conv3d(inputs, HIDDEN, 1), torch.nn.ReLU(),
            torch.nn.Conv3d(HIDDEN, HIDDEN, 1), torch.nn.ReLU(),
            torch.nn.Conv3d(HIDDEN, CHANNELS, 1))

    def describe(self, x):
        """The fixed filter responses (no learned weights)."""
        if self.ct:
            soft = torch.clamp(x, -200.0, 400.0) / 200.0
            wide = torch.clamp(x, -1000.0, 2000.0) / 1000.0
            ones = torch.ones_like(x)
            return torch.cat([self.bank(soft, ones), self.bank(wide, ones)], 1)
        mask = (x > 0.0).float()
        return torch.cat([self.bank(x / 255.0, mask), mask], 1)

    def standardised(self, responses):
        return (responses - self.mean) / self.spread

    def forward(self, x):
        return torch.tanh(self.head(self.standardised(self.describe(x))))


class Weighting(torch.nn.Module):
    """Per-pixel weights (0..1) of B-mode frames scaled to 0..1 (0.5 mm pixels): the frame is
    averaged down by 4 (2 mm, the scale it was trained at), scored, and brought back to its
    own size."""

    def __init__(self):
        super().__init__()
        self.body = torch.nn.Sequential(
            torch.nn.Conv2d(2, 8, 3, padding=1, padding_mode="replicate"), torch.nn.ReLU(),
            torch.nn.Conv2d(8, 8, 3, padding=2, dilation=2, padding_mode="replicate"), torch.nn.ReLU(),
            torch.nn.Conv2d(8, 8, 3, padding=4, dilation=4, padding_mode="replicate"), torch.nn.ReLU(),
            torch.nn.Conv2d(8, 1, 1))

    def score(self, x):
        return torch.sigmoid(self.body(torch.cat([x, (x > 0.0).float()], 1)))

    def forward(self, x):
        small = F.avg_pool2d(x, 4, 4, 0, True, False)
        w = self.score(small)
        return F.interpolate(w, size=[x.shape[2], x.shape[3]], mode="bilinear", align_corners=False) * (x > 0.0).float()


def load(folder):
    items = []
    for header in sorted(glob.glob(os.path.join(folder, "*.txt"))):
        stem = header[:-4]
        with open(header) as f:
            w, h, d, spacing, margin, simulator, fan = f.read().split()
        w, h, d, margin, spacing = int(w), int(h), int(d), int(margin), float(spacing)
        us = torch.from_file(stem + ".us.f32", size=w * h * d, dtype=torch.float32).reshape(d, h, w)
        grown = [d + 2 * margin, h + 2 * margin, w + 2 * margin]
        ct = torch.from_file(stem + ".ct.f32", size=grown[0] * grown[1] * grown[2], dtype=torch.float32).reshape(grown)
        keep = min(margin, int(math.ceil(CT_REACH / spacing)))
        if keep < margin:
            cut = margin - keep
            ct = ct[cut:-cut, cut:-cut, cut:-cut].clone()
        seed = int(os.path.basename(stem).split("-")[0])
        items.append(dict(us=us, ct=ct, spacing=spacing, margin=keep, seed=seed, simulator=simulator, fan=fan,
                          name=os.path.basename(stem)))
    return items


def imaged_interior(us):
    """1 where the whole (2 REACH + 1)^3 neighbourhood was imaged (the weight DISA gives)."""
    empty = (us <= 0.0).float()[None, None]
    near = F.max_pool3d(F.pad(empty, [REACH] * 6, value=1.0), 2 * REACH + 1, 1)
    return (1.0 - near)[0, 0]


def prepare(items, ct_net, us_net):
    """The fixed filter responses of every volume, once (only the layers after them learn),
    standardised by their spread over the imaged voxels."""
    with torch.no_grad():
        for item in items:
            item["usb"] = us_net.describe(item["us"][None, None])[0]
            item["ctb"] = ct_net.describe(item["ct"][None, None])[0].half()
            item["weights"] = imaged_interior(item["us"])
        for net, key in ((us_net, "usb"), (ct_net, "ctb")):
            samples = []
            for item in items:
                m = item["margin"] if key == "ctb" else 0
                responses = item[key][:, m:item[key].shape[1] - m, m:item[key].shape[2] - m, m:item[key].shape[3] - m]
                samples.append(responses[:, item["weights"] > 0].float())
            samples = torch.cat(samples, 1)
            net.mean.copy_(samples.mean(1).reshape(1, -1, 1, 1, 1))
            net.spread.copy_(samples.std(1).clamp(min=1e-3).reshape(1, -1, 1, 1, 1))
            for item in items:
                standardised = net.standardised(item[key].float()[None])[0]
                # The CT's responses (grown by the margin, 18 channels) in half precision: a
                # hundred and more volumes stay within a few GB.
                item[key] = standardised.half() if key == "ctb" else standardised


def box(x, r):
    return F.avg_pool3d(F.pad(x[None, None], [r] * 6, mode="replicate"), 2 * r + 1, 1)[0, 0]


def lc2_peak(item, shift_mm=4.0, r=REACH):
    """LC2 of the pair at the true pose and its mean at shifts of `shift_mm` along the six axis
    directions: whether the pair's anatomy shows on both sides (a sweep whose echoes do not
    follow the CT has no peak to learn from). Per 7^3 patch, the share of the ultrasound's
    variance that a linear function of the CT (soft-tissue window) and its gradient magnitude
    explains, averaged weighted by that variance over the voxels DISA weighs."""
    us, m = item["us"], item["margin"]
    ct = item["ct"].clamp(-200.0, 400.0)
    g = FilterBank(False).gradient(ct[None, None])[0, 0]
    mx, mg = box(ct, r), box(g, r)
    cxx, cxg, cgg = box(ct * ct, r) - mx * mx, box(ct * g, r) - mx * mg, box(g * g, r) - mg * mg
    det = cxx * cgg - cxg * cxg
    weights = imaged_interior(us)
    mu = box(us, r)
    cuu = box(us * us, r) - mu * mu
    d, h, w = us.shape

    def at(z, y, x):
        window = lambda v: v[m + z:m + z + d, m + y:m + y + h, m + x:m + x + w]
        c, gg, dt = window(ct), window(g), window(det)
        cxu, cgu = box(c * us, r) - window(mx) * mu, box(gg * us, r) - window(mg) * mu
        explained = (window(cgg) * cxu * cxu - 2 * window(cxg) * cxu * cgu + window(cxx) * cgu * cgu) / dt.clamp(min=1e-6)
        explained = torch.minimum(torch.where(dt > 1e-6, explained, torch.zeros_like(dt)).clamp(min=0.0), cuu)
        return float((explained * weights).sum() / (cuu * weights).sum().clamp(min=1e-9))

    o = int(round(shift_mm / item["spacing"]))
    shifted = [at(*[sign * o * (axis == k) for k in range(3)]) for axis in range(3) for sign in (-1, 1)]
    return at(0, 0, 0), sum(shifted) / len(shifted)


def screened(items, log):
    """The pairs whose LC2 peaks at the true pose."""
    kept = []
    for item in items:
        truth, away = lc2_peak(item)
        item["lc2"] = (truth, away)
        if truth >= LC2_LEAST and truth >= LC2_PEAK * away:
            kept.append(item)
    for simulator in sorted({i["simulator"] for i in items}):
        total = [i for i in items if i["simulator"] == simulator]
        ok = [i for i in kept if i["simulator"] == simulator]
        mean = sum(i["lc2"][0] for i in total) / max(len(total), 1)
        away = sum(i["lc2"][1] for i in total) / max(len(total), 1)
        log(f"LC2 screening, {simulator}: {len(ok)} of {len(total)} pairs peak at the true pose "
            f"(mean LC2 {mean:.2f} there, {away:.2f} at 4 mm)")
    return kept


def random_pose(spacing, generator):
    """A wrong pose: a rotation matrix and a shift in voxels. Shifts across the capture range
    (SHIFTS, log-uniform) and turns of up to LARGEST_TURN degrees, often both; returns the
    pose's size in mm (the shift, or the largest move of a point 30 mm from the centre)."""
    low, high = SHIFTS
    magnitude = math.exp(float(torch.empty(1).uniform_(math.log(low), math.log(high), generator=generator)))
    direction = torch.randn(3, generator=generator)
    shift = direction / direction.norm() * magnitude / spacing
    angle = float(torch.empty(1).uniform_(0.0, LARGEST_TURN, generator=generator)) * math.pi / 180
    if float(torch.rand(1, generator=generator)) < 0.3:
        angle = 0.0
    elif float(torch.rand(1, generator=generator)) < 0.2:
        shift, magnitude = torch.zeros(3), 0.0
        angle = max(angle, 4.0 * math.pi / 180)
    axis = torch.randn(3, generator=generator)
    axis = (axis / axis.norm()).tolist()
    kx = torch.tensor([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]])
    kk = (kx[:, :, None] * kx[None, :, :]).sum(1)  # kx @ kx without a BLAS call
    size = max(magnitude, 30.0 * angle)
    return torch.eye(3) + math.sin(angle) * kx + (1 - math.cos(angle)) * kk, shift, size


def rigid_grids(points, shape, margin, spacing, generator, count):
    """Sampling grids (normalised to the grown CT) of the ultrasound voxels `points` (x, y, z)
    at the identity and `count` wrong poses, moved about the volume's centre; and each pose's
    size in mm."""
    d, h, w = shape
    centre = torch.tensor([(w - 1) / 2, (h - 1) / 2, (d - 1) / 2])
    points = points - centre
    grown = torch.tensor([w + 2 * margin, h + 2 * margin, d + 2 * margin], dtype=torch.float32)
    rotations, shifts, sizes = [torch.eye(3)], [torch.zeros(3)], [0.0]
    for _ in range(count):
        r, t, size = random_pose(spacing, generator)
        rotations.append(r)
        shifts.append(t)
        sizes.append(size)
    rotations, shifts = torch.stack(rotations), torch.stack(shifts)
    moved = (rotations[:, None, :, :] * points[None, :, None, :]).sum(-1) + (centre + margin) + shifts[:, None, :]
    return ((moved / (grown - 1)) * 2 - 1).reshape(count + 1, -1, 1, 1, 3), torch.tensor(sizes)


def pose_costs(ct_net, ct_responses, us_features, grids):
    """The DISA cost of every pose over the sampled voxels (all weighing 1): the mean squared
    descriptor distance. The CT's filter responses are sampled and the learned layers run on
    the samples only (a fraction of the work of describing the whole grown CT at every step);
    the registration interpolates the descriptors instead, which differs within a voxel only."""
    n = grids.shape[0]
    with torch.no_grad():
        sampled = F.grid_sample(ct_responses.expand(n, -1, -1, -1, -1), grids, mode="bilinear",
                                padding_mode="border", align_corners=True)
    ct_features = torch.tanh(ct_net.head(sampled))[:, :, :, 0, 0]
    return ((ct_features - us_features[None]) ** 2).sum(1).mean(1)


def volume_loss(ct_net, us_net, item, generator, train):
    """A hinge over the whole sweep: every wrong pose must cost more than the true one by a
    margin that grows with its distance (MARGIN_PER_MM, relative to the true pose's cost), so
    that the cost is lowest at the truth across the capture range and rises towards it. The
    voxels are drawn from the whole sweep, not a crop: a wrong pose that lies over uniform
    tissue is what must not be cheap. SAMPLES voxels of those DISA weighs stand for all."""
    us, weights = item["usb"], item["weights"]
    if weights.sum() < 50:
        return None
    imaged = weights.nonzero()
    chosen = imaged[torch.randint(0, imaged.shape[0], (SAMPLES,), generator=generator)]
    # Each voxel is compared at a random point within half a voxel of its centre, the ultrasound's
    # responses interpolated there as the CT's are. A registration's grids never line up, so at
    # its true pose the CT is sampled between voxels too (and its moving voxels are compared so,
    # ClFeatureMapsCost); compared at the centres, the truth alone was free of interpolation, and
    # the models could take sharpness for a mark of it (with the change, four in five held-out
    # sweeps come back from 8 mm within 2 mm, before two in three: docs/registration.md).
    points = chosen.flip(1).float() + torch.rand(SAMPLES, 3, generator=generator) - 0.5  # (z, y, x) to (x, y, z)
    d, h, w = us.shape[1:]
    grid = (points / torch.tensor([w - 1, h - 1, d - 1], dtype=torch.float32) * 2 - 1).reshape(1, -1, 1, 1, 3)
    voxels = F.grid_sample(us[None], grid, mode="bilinear", padding_mode="border", align_corners=True)[0, :, :, 0, 0]
    grids, sizes = rigid_grids(points, us.shape[1:], item["margin"], item["spacing"], generator, POSES)
    if train:
        # Gain the simulations may not cover: the responses scale with it, the mask does not.
        gain = float(torch.empty(1).uniform_(0.75, 1.3, generator=generator))
        voxels = torch.cat([voxels[:-1] * gain, voxels[-1:]], 0)
    us_features = torch.tanh(us_net.head(voxels[None, :, :, None, None]))[0, :, :, 0, 0]
    costs = pose_costs(ct_net, item["ctb"].float()[None], us_features, grids)
    margins = (sizes[1:] * MARGIN_PER_MM).clamp(max=LARGEST_MARGIN)
    loss = F.relu(1.0 + margins - costs[1:] / (costs[0] + 1e-2)).mean()
    return loss, costs


def evaluate(ct_net, us_net, items, seed):
    """Over the held-out volumes: the share of wrong poses that cost more than the true one,
    and the mean ratio of the true pose's cost to the wrong poses' (lower is better)."""
    generator = torch.Generator().manual_seed(seed)
    wins, ratios, count = 0.0, 0.0, 0
    with torch.no_grad():
        for item in items:
            result = volume_loss(ct_net, us_net, item, generator, False)
            if result is None:
                continue
            _, costs = result
            wins += float((costs[1:] > costs[0]).float().mean())
            ratios += float(costs[0] / costs[1:].mean())
            count += 1
    return wins / max(count, 1), ratios / max(count, 1), count


CURVE_OFFSETS = (0, 1, 2, 3, 4, 6, 8)  # voxels


def cost_curve(ct_net, us_net, items):
    """The cost of whole held-out volumes shifted along x, y and z (both ways) by CURVE_OFFSETS
    voxels, relative to the true pose's, averaged; and the share of volumes and directions whose
    cost rises monotonically from the true pose. A registration needs a minimum at 0 and a
    steady rise."""
    totals = [0.0] * len(CURVE_OFFSETS)
    monotone, directions = 0, 0
    with torch.no_grad():
        for item in items:
            m = item["margin"]
            d, h, w = item["us"].shape
            ct_features = torch.tanh(ct_net.head(item["ctb"].float()[None]))[0]
            us_features = torch.tanh(us_net.head(item["usb"][None]))[0]
            weights = item["weights"]

            def cost(offset):
                z, y, x = m + offset[0], m + offset[1], m + offset[2]
                distance = ((ct_features[:, z:z + d, y:y + h, x:x + w] - us_features) ** 2).sum(0)
                return float((distance * weights).sum() / weights.sum().clamp(min=1.0))

            true_cost = cost((0, 0, 0)) + 1e-9
            for axis in range(3):
                for sign in (-1, 1):
                    row = []
                    for step in CURVE_OFFSETS:
                        offset = [0, 0, 0]
                        offset[axis] = sign * step
                        row.append(cost(offset) / true_cost)
                    totals = [t + r / (6 * len(items)) for t, r in zip(totals, row)]
                    monotone += int(all(a < b for a, b in zip(row, row[1:])))
                    directions += 1
    return totals, monotone / max(directions, 1)


def log_cost_curve(ct_net, us_net, items, log, when):
    curve, monotone = cost_curve(ct_net, us_net, items)
    spacing = items[0]["spacing"] if items else 0.0
    log(f"{when}: held-out cost / true cost along the axes at "
        + ", ".join(f"{o * spacing:g}" for o in CURVE_OFFSETS) + " mm: "
        + " ".join(f"{c:.3f}" for c in curve) + f"; rising monotonically in {monotone:.2f} of the directions")


def rotation(angles):
    """The rotation matrix of three angles (degrees) about x, y and z, applied in that order."""
    a = angles * math.pi / 180
    c, s = torch.cos(a), torch.sin(a)
    one, zero = torch.ones(()), torch.zeros(())
    rx = torch.stack([torch.stack([one, zero, zero]), torch.stack([zero, c[0], -s[0]]), torch.stack([zero, s[0], c[0]])])
    ry = torch.stack([torch.stack([c[1], zero, s[1]]), torch.stack([zero, one, zero]), torch.stack([-s[1], zero, c[1]])])
    rz = torch.stack([torch.stack([c[2], -s[2], zero]), torch.stack([s[2], c[2], zero]), torch.stack([zero, zero, one])])
    return rz @ ry @ rx


# Starts of the registration check (mm, degrees): the truth and six poses 3 mm and 4 degrees off.
CHECK_STARTS = [[0, 0, 0, 0, 0, 0], [3, 0, 0, 0, 4, 0], [-3, 0, 0, 0, 0, -4], [0, 3, 0, 0, 0, 4],
                [0, -3, 0, -4, 0, 0], [0, 0, 3, 4, 0, 0], [0, 0, -3, 0, -4, 0]]


def registration_check(ct_net, us_net, items, log):
    """Where a registration ends on each held-out volume: the cost is minimised (L-BFGS over the
    six pose parameters, about the sweep's centre) from the truth and from CHECK_STARTS, and the
    run that ends lowest is taken, as the registration takes the lower of its runs. Logged: the
    mean displacement of the sweep's voxels there. Wrong poses drawn at random (evaluate) are
    nearly all dearer than the truth; a cheaper wrong minimum near it, which stops a local run,
    shows here."""
    errors = []
    for item in items:
        m, spacing = item["margin"], item["spacing"]
        with torch.no_grad():
            ct_features = torch.tanh(ct_net.head(item["ctb"].float()[None]))
            us_features = torch.tanh(us_net.head(item["usb"][None]))[0]
        chosen = item["weights"].nonzero()
        if chosen.shape[0] < 50:
            continue
        voxels = us_features[:, chosen[:, 0], chosen[:, 1], chosen[:, 2]]
        points = chosen.flip(1).float()
        d, h, w = item["us"].shape
        centre = torch.tensor([(w - 1) / 2, (h - 1) / 2, (d - 1) / 2])
        grown = torch.tensor([w + 2 * m, h + 2 * m, d + 2 * m], dtype=torch.float32)

        def moved(p):
            return (rotation(p[3:]) @ (points - centre).T).T + centre + p[:3] / spacing

        def cost(p):
            grid = ((moved(p) + m) / (grown - 1) * 2 - 1).reshape(1, -1, 1, 1, 3)
            sampled = F.grid_sample(ct_features, grid, mode="bilinear", padding_mode="border", align_corners=True)
            return ((sampled[0, :, :, 0, 0] - voxels) ** 2).sum(0).mean()

        lowest = None
        for start in CHECK_STARTS:
            p = torch.tensor(start, dtype=torch.float32, requires_grad=True)
            optimiser = torch.optim.LBFGS([p], lr=1, max_iter=60, line_search_fn="strong_wolfe")

            def closure():
                optimiser.zero_grad()
                value = cost(p)
                value.backward()
                return value

            optimiser.step(closure)
            with torch.no_grad():
                end = (float(cost(p)), float(((moved(p) - points).norm(dim=1) * spacing).mean()))
            lowest = end if lowest is None or end[0] < lowest[0] else lowest
        errors.append(lowest[1])
    errors.sort()
    log(f"registration check ({len(errors)} held-out volumes, lowest of runs from the truth and 3 mm / 4 degrees "
        f"off): ends {sum(errors) / max(len(errors), 1):.2f} mm off on average, over 2 mm in "
        f"{sum(e > 2 for e in errors)}, the worst " + " ".join(f"{e:.1f}" for e in errors[-3:]) + " mm")


def train_features(train_items, validation_items, log, steps):
    torch.manual_seed(SEED)
    ct_net, us_net = Features("ct"), Features("us")
    start = time.time()
    prepare(train_items + validation_items, ct_net, us_net)
    log(f"filter responses of {len(train_items) + len(validation_items)} volumes: {time.time() - start:.0f} s")
    parameters = list(ct_net.parameters()) + list(us_net.parameters())
    optimiser = torch.optim.Adam(parameters, lr=1e-2)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, steps)
    generator = torch.Generator().manual_seed(SEED)
    start, running = time.time(), 0.0
    for step in range(steps):
        item = train_items[int(torch.randint(0, len(train_items), (1,), generator=generator))]
        result = volume_loss(ct_net, us_net, item, generator, True)
        if result is None:
            continue
        loss, _ = result
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
        running = 0.98 * running + 0.02 * float(loss) if step else float(loss)
        if step % 100 == 0:
            print(f"step {step}: loss {running:.3f}, {time.time() - start:.0f} s", flush=True)
        if step % 300 == 0 or step == steps - 1:
            wins, ratio, n = evaluate(ct_net, us_net, validation_items, SEED + 1)
            log(f"features step {step}: loss {running:.3f}, held-out wrong poses dearer than the truth {wins:.2f}, "
                f"cost ratio {ratio:.3f} ({n} volumes), {time.time() - start:.0f} s")
            log_cost_curve(ct_net, us_net, validation_items, log, f"step {step}")
    return ct_net, us_net


def agreement(ct_net, us_net, item):
    """Per ultrasound voxel, 0..1: how well the descriptors agree at the true pose."""
    m = item["margin"]
    with torch.no_grad():
        ct_features = torch.tanh(ct_net.head(item["ctb"].float()[None]))[:, :, m:-m, m:-m, m:-m]
        us_features = torch.tanh(us_net.head(item["usb"][None]))
    distance = ((ct_features - us_features) ** 2).sum(1)[0]
    return torch.exp(-distance / 0.5) * item["weights"]


def train_weighting(ct_net, us_net, train_items, validation_items, log):
    """On slices of the 2 mm compounded sweeps across the sweep direction (frame-like)."""
    torch.manual_seed(SEED + 2)
    net = Weighting()
    optimiser = torch.optim.Adam(net.parameters(), lr=3e-3)
    generator = torch.Generator().manual_seed(SEED + 2)

    def slices(items):
        out = []
        for item in items:
            if abs(item["spacing"] - 2.0) > 1e-6:
                continue
            target = agreement(ct_net, us_net, item)
            for z in range(0, item["us"].shape[0], 2):
                if float(target[z].sum()) > 20:
                    out.append((item["us"][z] / 255.0, target[z]))
        return out

    train, validation = slices(train_items), slices(validation_items)
    log(f"weighting: {len(train)} training slices, {len(validation)} held-out")

    def loss_of(pairs):
        total, count = 0.0, 0.0
        for frame, target in pairs:
            imaged = (frame > 0).float()
            total = total + (((net.score(frame[None, None])[0, 0] - target) ** 2) * imaged).sum()
            count += float(imaged.sum())
        return total / max(count, 1.0)

    for step in range(WEIGHT_STEPS):
        batch = [train[int(i)] for i in torch.randint(0, len(train), (8,), generator=generator)]
        loss = loss_of(batch)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        if step % 100 == 0 or step == WEIGHT_STEPS - 1:
            with torch.no_grad():
                held = float(loss_of(validation[:64])) if validation else float("nan")
            log(f"weighting step {step}: loss {float(loss):.4f}, held-out {held:.4f}")
    return net


MODEL_FILES = ["Features/DISA-Volume-Features.pt", "Features/DISA-US-Features.pt", "Weighting/Abdomen.pt",
               "Features/volume-Torch.yaml", "Features/us-Torch.yaml", "Weighting/Abdomen-Torch.yaml"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data", help="folder written by velkaron-disa-training-data")
    parser.add_argument("output", help="model resource folder (holds Features/ and Weighting/)")
    parser.add_argument("--feature-steps", type=int, default=FEATURE_STEPS, help="training steps of the feature models")
    args = parser.parse_args()
    torch.set_num_threads(2)
    # The six files replace the earlier ones together, once complete (tools/model_set.py); the
    # output is checked before the work.
    models = model_set_or_exit(args.output, MODEL_FILES, "train_disa_models")
    with models:
        train_and_write(args, models)


def train_and_write(args, models):
    items = [i for i in load(args.data) if i["spacing"] in TRAINING_SPACINGS]
    if not items:
        sys.exit("train_disa_models: no training pairs in " + args.data)
    train_items = [i for i in items if i["seed"] not in VALIDATION_SEEDS and i["seed"] < FIRST_TEST_SEED]
    validation_items = [i for i in items if i["seed"] in VALIDATION_SEEDS]
    figures = []

    def log(text):
        print(text, flush=True)
        figures.append(text)

    train_items = screened(train_items, log)
    validation_items = screened(validation_items, log)
    log(f"{len(train_items)} training volumes (bodies outside {VALIDATION_SEEDS.start} to {VALIDATION_SEEDS.stop - 1}), "
        f"{len(validation_items)} held out")
    ct_net, us_net = train_features(train_items, validation_items, log, args.feature_steps)
    registration_check(ct_net, us_net, validation_items, log)
    weighting = train_weighting(ct_net, us_net, train_items, validation_items, log)
    wins, ratio, n = evaluate(ct_net, us_net, validation_items, SEED + 1)
    summary = (f"held-out ({n} volumes): wrong poses (shifts of {SHIFTS[0]:g} to {SHIFTS[1]:g} mm, turns up to "
               f"{LARGEST_TURN:g} degrees) dearer than the truth in {wins:.2f}, true/wrong cost ratio {ratio:.3f}")
    log(summary)

    made = (f"# Trained by tools/train_disa_models.py (seed {SEED}, {args.feature_steps} steps) on simulated sweeps "
            "(hybrid and GL) of random bodies;")
    ct_net.eval()
    us_net.eval()
    weighting.eval()
    torch.jit.script(ct_net).save(models.path("Features/DISA-Volume-Features.pt"))
    torch.jit.script(us_net).save(models.path("Features/DISA-US-Features.pt"))
    torch.jit.script(weighting).save(models.path("Weighting/Abdomen.pt"))
    for name, file, what in (("volume", "DISA-Volume-Features", "CT in Hounsfield units"),
                             ("us", "DISA-US-Features", "compounded B-mode ultrasound (0..255, 0 not imaged)")):
        models.write("Features/" + name + "-Torch.yaml", "\n".join([
            f"# DISA descriptors ({CHANNELS} channels, -1..1) of {what}.",
            made, f"# {summary}.",
            f"name: Velkaron DISA {name} features",
            "engine: torch",
            f"model_file: {file}.pt",
            "input_channels: 1",
            "normalization: none"]) + "\n")
    models.write("Weighting/Abdomen-Torch.yaml", "\n".join([
        "# Per-pixel weights of B-mode frames: where the ultrasound descriptors agree with the CT's.",
        made.replace(f"{args.feature_steps} steps", f"{WEIGHT_STEPS} steps after the feature models"),
        f"# {figures[-2] if len(figures) > 1 else ''}.",
        "name: Velkaron DISA Abdomen weighting",
        "engine: torch",
        "model_file: Abdomen.pt",
        "input_channels: 1",
        "normalization: unit",
        "scale: 255"]) + "\n")


if __name__ == "__main__":
    main()
