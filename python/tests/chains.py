"""Chains for the batch tests, importable by worker processes."""


def levels_sharpen_small(image):
    return image.auto_levels().sharpen("strong").resize(9, 6)


def not_an_image(image):
    return 42
