#!/usr/bin/python3
"""Trains the cone-phantom segmentation model "Models/ConesCalibration.pt" and writes it with
its configuration "Models/ConesCalibration.yaml".

The training frames come from the project's own synthetic cone phantom
(tools/ConePhantom.h), rendered by velkaron-render-cone-phantom: grey frames of
0.5 mm pixels with their exact label maps (1 base surface, 2 cones). The network is a small
fully convolutional one (dilated 3x3 convolutions, about 1300 weights) that gives three
scores per pixel; the configuration asks for the label of the highest score and resamples the
frames to the training spacing first. Everything is seeded and runs on the CPU in a few
minutes, so the same command gives the same model:

    tools/train_cones_model.py build/bin/velkaron-render-cone-phantom us/resources/models/Models

Needs python3-torch (scripts/install-deps).
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

import torch

from model_set import model_set_or_exit

SPACING = 0.5
FRAMES = 500
SEED = 36
STEPS = 300
BATCH = 8


class ConeSegmentation(torch.nn.Module):
    """Three scores per pixel (background, base, cone) from a grey frame scaled to 0..1."""

    def __init__(self):
        super().__init__()
        self.layers = torch.nn.Sequential(
            torch.nn.Conv2d(1, 8, 3, padding=1), torch.nn.ReLU(),
            torch.nn.Conv2d(8, 8, 3, padding=2, dilation=2), torch.nn.ReLU(),
            torch.nn.Conv2d(8, 8, 3, padding=4, dilation=4), torch.nn.ReLU(),
            torch.nn.Conv2d(8, 3, 1))

    def forward(self, x):
        return self.layers(x)


def render(renderer, folder):
    path = os.path.join(folder, "frames.bin")
    subprocess.run([renderer, path, str(FRAMES), str(SEED)], check=True)
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"VKCONES1":
        sys.exit("train_cones_model: the renderer wrote no frame file")
    width, height, count = struct.unpack("<iii", data[8:20])
    frames = torch.frombuffer(bytearray(data[20:]), dtype=torch.uint8).reshape(count, 2, height, width)
    grey = frames[:, 0:1].float() / 255.0
    labels = frames[:, 1].long()
    return grey, labels


def train(grey, labels):
    torch.manual_seed(SEED)
    model = ConeSegmentation()
    # Base and cone pixels are few beside the background; weigh them up.
    counts = torch.bincount(labels.flatten(), minlength=3).float()
    weights = (counts.sum() / (3.0 * counts)).clamp(max=20.0)
    loss_of = torch.nn.CrossEntropyLoss(weight=weights)
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    schedule = torch.optim.lr_scheduler.StepLR(optimiser, step_size=STEPS // 3, gamma=0.3)
    generator = torch.Generator().manual_seed(SEED)
    for step in range(STEPS):
        batch = torch.randint(0, grey.shape[0], (BATCH,), generator=generator)
        optimiser.zero_grad()
        loss = loss_of(model(grey[batch]), labels[batch])
        loss.backward()
        optimiser.step()
        schedule.step()
        if step % 25 == 0 or step == STEPS - 1:
            print(f"step {step}: loss {loss.item():.4f}", flush=True)
    return model


def accuracy(model, grey, labels):
    with torch.no_grad():
        predicted = model(grey).argmax(1)
    for label, name in ((1, "base"), (2, "cones")):
        truth = labels == label
        hit = (predicted == label) & truth
        union = (predicted == label) | truth
        print(f"{name}: intersection over union {hit.sum().item() / max(union.sum().item(), 1):.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("renderer", help="velkaron-render-cone-phantom of a build")
    parser.add_argument("output", help="folder for ConesCalibration.pt and ConesCalibration.yaml")
    args = parser.parse_args()
    torch.set_num_threads(4)
    torch.use_deterministic_algorithms(True)
    # Both files replace the earlier ones together, once complete (tools/model_set.py).
    models = model_set_or_exit(args.output, ["ConesCalibration.pt", "ConesCalibration.yaml"], "train_cones_model")
    with models:
        with tempfile.TemporaryDirectory() as folder:
            grey, labels = render(args.renderer, folder)
        model = train(grey[:-100], labels[:-100])
        model.eval()
        accuracy(model, grey[-100:], labels[-100:])
        torch.jit.script(model).save(models.path("ConesCalibration.pt"))
        models.write("ConesCalibration.yaml",
                     "# Cone-phantom segmentation: label 1 the base surface, 2 the cones (tools/train_cones_model.py).\n"
                     "name: Velkaron cone phantom segmentation\n"
                     "engine: torch\n"
                     "model_file: ConesCalibration.pt\n"
                     "input_channels: 1\n"
                     "normalization: unit\n"
                     "scale: 255\n"
                     "output: labels\n"
                     "preprocessing:\n"
                     f"  - Resample: {{resolution: [{SPACING}, {SPACING}, 1.0]}}\n")


if __name__ == "__main__":
    main()
