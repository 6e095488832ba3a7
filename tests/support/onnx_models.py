#!/usr/bin/python3
"""Small ONNX models for the inference tests and benchmarks, written with
python3-onnx. Each has the exact input and output names and shapes of the
model it stands in for; the values it computes are simple functions of the
input.

    onnx_models.py OUTDIR                 write every model into OUTDIR
    onnx_models.py --rename-face SRC DST  copy a face detector with its nine
                                          outputs renamed to the contract's
    onnx_models.py --batch-face SRC DST   the same, and a detector exported for
                                          one image made to take a batch, its
                                          outputs laid out as the contract's
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FACE_OUTPUTS = ["448", "471", "494", "451", "474", "497", "454", "477", "500"]
OPSET = [helper.make_opsetid("", 13)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="halvex-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def identity(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 4])
    save(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "identity", [x], [y]), path)


def two_outputs(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 4])
    h = helper.make_tensor_value_info("h", TensorProto.FLOAT16, [1, 4])
    nodes = [helper.make_node("Identity", ["x"], ["a"]),
             helper.make_node("Cast", ["x"], ["h"], to=TensorProto.FLOAT16)]
    save(helper.make_graph(nodes, "two_outputs", [x], [a, h]), path)


def pooled_heads(input_name, channels_per_stride, rng, bias=None):
    """Per stride s: the input averaged over s × s cells, then a 1×1
    convolution to the head's channels: [B, c, 640/s, 640/s]. `bias` moves
    a head's values (by tag), so that few anchors pass a score gate."""
    nodes, inits, heads = [], [], []
    for s in (8, 16, 32):
        pool = f"pool{s}"
        nodes.append(helper.make_node("AveragePool", [input_name], [pool], kernel_shape=[s, s], strides=[s, s]))
        for tag, c in channels_per_stride:
            w, b = f"w_{tag}{s}", f"b_{tag}{s}"
            inits += [const(w, rng.normal(0, 0.5, (c, 3, 1, 1)).astype(np.float32)),
                      const(b, (rng.normal(0, 0.1, (c,)) + (bias or {}).get(tag, 0)).astype(np.float32))]
            out = f"{tag}{s}"
            nodes.append(helper.make_node("Conv", [pool, w, b], [out]))
            heads.append((tag, s, out))
    return nodes, inits, heads


def face(path, batch="B"):
    """input.1 [B,3,640,640] → nine flat outputs; the values of stride s,
    cell (r, c), image b and anchor a lie at ((r·n + c)·B + b)·k + a.
    With batch=1 it takes one image only, as some published exports do."""
    rng = np.random.default_rng(1)
    x = helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [batch, 3, 640, 640])
    nodes, inits, heads = pooled_heads("input.1", [("score", 2), ("box", 8), ("kps", 20)], rng, {"score": -6})
    inits.append(const("flat", np.array([-1], dtype=np.int64)))
    by_name = {}
    for tag, s, out in heads:
        t = f"{out}_t"
        nodes.append(helper.make_node("Transpose", [out], [t], perm=[2, 3, 0, 1]))
        by_name[(tag, s)] = t
    outputs = []
    order = [("score", s) for s in (8, 16, 32)] + [("box", s) for s in (8, 16, 32)] + [("kps", s) for s in (8, 16, 32)]
    for name, key in zip(FACE_OUTPUTS, order):
        src = by_name[key]
        if key[0] == "score":
            sig = f"{src}_sig"
            nodes.append(helper.make_node("Sigmoid", [src], [sig]))
            src = sig
        nodes.append(helper.make_node("Reshape", [src, "flat"], [name]))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["n"]))
    save(helper.make_graph(nodes, "face", [x], outputs, initializer=inits), path)


def yolox(path):
    """images [B,3,640,640] → output [B,8400,85]."""
    rng = np.random.default_rng(2)
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["B", 3, 640, 640])
    nodes, inits, heads = pooled_heads("images", [("row", 85)], rng)
    inits.append(const("rows_shape", np.array([0, 85, -1], dtype=np.int64)))
    flat = []
    for _, s, out in heads:
        r = f"{out}_r"
        nodes.append(helper.make_node("Reshape", [out, "rows_shape"], [r]))
        flat.append(r)
    nodes.append(helper.make_node("Concat", flat, ["cat"], axis=2))
    nodes.append(helper.make_node("Transpose", ["cat"], ["output"], perm=[0, 2, 1]))
    y = helper.make_tensor_value_info("output", TensorProto.FLOAT, ["B", 8400, 85])
    save(helper.make_graph(nodes, "yolox", [x], [y], initializer=inits), path)


def movenet(path):
    """input [1,512,512,3] → output_0 [1,6,56]: the first 336 input values
    divided by 512, so a test can write the rows it wants into the input."""
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 512, 512, 3])
    inits = [const("flat", np.array([-1], dtype=np.int64)),
             const("start", np.array([0], dtype=np.int64)),
             const("end", np.array([336], dtype=np.int64)),
             const("scale", np.array([1.0 / 512], dtype=np.float32)),
             const("rows", np.array([1, 6, 56], dtype=np.int64))]
    nodes = [helper.make_node("Reshape", ["input", "flat"], ["f"]),
             helper.make_node("Slice", ["f", "start", "end"], ["s"]),
             helper.make_node("Mul", ["s", "scale"], ["m"]),
             helper.make_node("Reshape", ["m", "rows"], ["output_0"])]
    y = helper.make_tensor_value_info("output_0", TensorProto.FLOAT, [1, 6, 56])
    save(helper.make_graph(nodes, "movenet", [x], [y], initializer=inits), path)


def rename_everywhere(graph, mapping):
    for node in graph.node:
        for i, name in enumerate(node.output):
            node.output[i] = mapping.get(name, name)
        for i, name in enumerate(node.input):
            node.input[i] = mapping.get(name, name)
    for item in list(graph.initializer) + list(graph.input) + list(graph.output) + list(graph.value_info):
        item.name = mapping.get(item.name, item.name)


def rename_face(src, dst):
    model = onnx.load(src)
    graph = model.graph
    if len(graph.output) != 9:
        raise SystemExit(f"{src}: expected nine outputs, found {len(graph.output)}")
    outputs = [o.name for o in graph.output]
    # Inner values that already carry one of the new names move aside first.
    taken = {n for node in graph.node for n in list(node.input) + list(node.output)}
    taken |= {i.name for i in graph.initializer}
    aside = {n: n + "_inner" for n in FACE_OUTPUTS if n in taken and n not in outputs}
    rename_everywhere(graph, aside)
    rename_everywhere(graph, dict(zip(outputs, FACE_OUTPUTS)))
    onnx.checker.check_model(model)
    onnx.save(model, dst)


def batch_face(src, dst):
    """A face detector exported for one image ([1,3,640,640], heads turned
    to [1, H, W, C] and flattened) made to take B images: the batch becomes
    a free dimension and each head is turned to [H, W, B, C] before it is
    flattened, so that a cell's values for the B images lie side by side as
    the contract lays them out. With one image the outputs are unchanged."""
    rename_face(src, dst)
    model = onnx.load(dst)
    graph = model.graph
    graph.input[0].type.tensor_type.shape.dim[0].dim_param = "B"
    for out in graph.output:
        for d in out.type.tensor_type.shape.dim:
            d.dim_param = "n"
    turned = 0
    for node in graph.node:
        if node.op_type != "Transpose":
            continue
        for attr in node.attribute:
            if attr.name == "perm" and list(attr.ints) == [0, 2, 3, 1]:
                attr.ints[:] = [2, 3, 0, 1]
                turned += 1
    if turned != 9:
        raise SystemExit(f"{src}: expected nine head transposes, found {turned}")
    del graph.value_info[:]
    onnx.checker.check_model(model)
    onnx.save(model, dst)


def main(argv):
    if len(argv) == 4 and argv[1] == "--rename-face":
        rename_face(argv[2], argv[3])
        return
    if len(argv) == 4 and argv[1] == "--batch-face":
        batch_face(argv[2], argv[3])
        return
    if len(argv) != 2:
        raise SystemExit(__doc__)
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    identity(os.path.join(out, "identity.onnx"))
    two_outputs(os.path.join(out, "two_outputs.onnx"))
    face(os.path.join(out, "face.onnx"))
    face(os.path.join(out, "face_batch_one.onnx"), batch=1)
    yolox(os.path.join(out, "yolox.onnx"))
    movenet(os.path.join(out, "movenet.onnx"))


if __name__ == "__main__":
    main(sys.argv)
